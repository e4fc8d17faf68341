#!/usr/bin/python3
"""Archive fixtures for the archive tests, made without any of the C++ code.

The schema is restated here field by field from the format description and fed to Debian's
python3-protobuf, so a wrong field number or type on the C++ side cannot hide behind the same
mistake here. Commands:

  qvr_fixtures.py make NAME OUT [--family FAMILY]   write fixture NAME to OUT
  qvr_fixtures.py dump FILE                        print FILE as one line per message
"""
import argparse
import hashlib
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format

F = descriptor_pb2.FieldDescriptorProto
STRING, BYTES, UINT32, BOOL, MESSAGE = F.TYPE_STRING, F.TYPE_BYTES, F.TYPE_UINT32, F.TYPE_BOOL, F.TYPE_MESSAGE

# (message, [(number, name, type, message type or None)]); every message nests in Archive.
SCHEMA = [
    ("Platform", [(1, "family", STRING, None), (2, "name", STRING, None), (3, "board", STRING, None),
                  (4, "revision", STRING, None)]),
    ("MetaInfo", [(1, "signature", STRING, None), (2, "platform", MESSAGE, "Platform"),
                  (3, "mpr_start", UINT32, None), (4, "mpr_size", UINT32, None), (5, "mpr_lock_size", UINT32, None),
                  (6, "ota", UINT32, None), (7, "sdk_ver", STRING, None), (8, "sec_dbg", UINT32, None),
                  (9, "sec_dbg_key_checksum", STRING, None), (10, "sec_boot", UINT32, None),
                  (11, "sec_boot_key_checksum", STRING, None), (12, "sec_dbg_static_unlock", UINT32, None)]),
    ("HiddenCmdNvdsReadModWrite", [(1, "invert", BOOL, None), (2, "nvdsContent", BYTES, None)]),
    ("CmdOpenOcdLoadBase", [(1, "image", BYTES, None)]),
    ("CmdOpenOcdLoadFlashBase", [(1, "commonLoad", MESSAGE, "CmdOpenOcdLoadBase"),
                                 (2, "region_start", UINT32, None), (3, "region_size", UINT32, None)]),
    ("CmdOpenOcdEraseRramBase", [(1, "region_start", UINT32, None), (2, "region_size", UINT32, None)]),
    ("CmdOpenOcdEraseFlashBase", [(1, "region_size", UINT32, None), (2, "address", UINT32, None)]),
    ("CmdOpenOcdLoadFlash", [(1, "commonLoadFlash", MESSAGE, "CmdOpenOcdLoadFlashBase"),
                             (2, "address", UINT32, None), (3, "extrainfo", STRING, None)]),
    ("CmdOpenOcdLoadFlashNvds", [(1, "commonLoadFlash", MESSAGE, "CmdOpenOcdLoadFlashBase"),
                                 (2, "extrainfo", STRING, None)]),
    ("CmdOpenOcdLoadOtpNvds", [(1, "commonLoad", MESSAGE, "CmdOpenOcdLoadBase")]),
    ("CmdOpenOcdLoadRram", [(1, "commonLoadRram", MESSAGE, "CmdOpenOcdLoadFlashBase"),
                            (2, "address", UINT32, None), (3, "extrainfo", STRING, None)]),
    ("CmdOpenOcdEraseRram", [(1, "commonEraseRram", MESSAGE, "CmdOpenOcdEraseRramBase"),
                             (2, "base_address", UINT32, None)]),
    ("CmdOpenOcdEraseFlash", [(1, "commonEraseFlash", MESSAGE, "CmdOpenOcdEraseFlashBase"),
                              (2, "base_address", UINT32, None)]),
    ("CmdExtend", [(1, "commonLoad", MESSAGE, "CmdOpenOcdLoadBase"), (2, "type", UINT32, None),
                   (3, "extrainfo", STRING, None)]),
]
COMMAND_MEMBERS = [(1, "nvdsReadModWrite", "HiddenCmdNvdsReadModWrite"), (2, "loadFlash", "CmdOpenOcdLoadFlash"),
                   (3, "loadFlashNvds", "CmdOpenOcdLoadFlashNvds"), (4, "loadOtpNvds", "CmdOpenOcdLoadOtpNvds"),
                   (5, "loadRram", "CmdOpenOcdLoadRram"), (6, "eraseRram", "CmdOpenOcdEraseRram"),
                   (7, "eraseFlash", "CmdOpenOcdEraseFlash"), (8, "cmdExtend", "CmdExtend")]


def build_archive_class():
    fdp = descriptor_pb2.FileDescriptorProto(name="fixture_schema.proto", syntax="proto3")
    archive = fdp.message_type.add(name="Archive")

    def add_field(msg, number, name, ftype, type_name, label=F.LABEL_OPTIONAL):
        field = msg.field.add(number=number, name=name, type=ftype, label=label)
        if type_name:
            field.type_name = ".Archive." + type_name
        return field

    for name, fields in SCHEMA:
        msg = archive.nested_type.add(name=name)
        for number, fname, ftype, type_name in fields:
            add_field(msg, number, fname, ftype, type_name)
    command = archive.nested_type.add(name="Command")
    command.oneof_decl.add(name="cmdUnion")
    for number, name, type_name in COMMAND_MEMBERS:
        add_field(command, number, name, MESSAGE, type_name).oneof_index = 0
    add_field(archive, 1, "meta", MESSAGE, "MetaInfo")
    add_field(archive, 2, "script", MESSAGE, "Command", F.LABEL_REPEATED)

    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    descriptor = pool.FindMessageTypeByName("Archive")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


Archive = build_archive_class()


def varint(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def entry(command_bytes):
    """One script entry (field 2 of Archive, length-delimited) around raw Command bytes."""
    return b"\x12" + varint(len(command_bytes)) + command_bytes


def full_meta(archive, family):
    m = archive.meta
    m.signature = "sig-1"
    m.platform.family = family
    m.platform.name = "QVR3400"
    m.platform.board = "evk"
    m.platform.revision = "B1"
    m.mpr_start = 0x1000
    m.mpr_size = 0x2000
    m.mpr_lock_size = 0x400
    m.ota = 1
    m.sdk_ver = "2.3.4"
    m.sec_dbg = 2
    m.sec_dbg_key_checksum = "abcd"
    m.sec_boot = 3
    m.sec_boot_key_checksum = "ef01"
    m.sec_dbg_static_unlock = 5


def load_flash(cmd, image, start, size, address, info):
    lf = cmd.loadFlash
    lf.commonLoadFlash.commonLoad.image = image
    lf.commonLoadFlash.region_start = start
    lf.commonLoadFlash.region_size = size
    lf.address = address
    lf.extrainfo = info


def load_rram(cmd, image, start, size, address, info):
    lr = cmd.loadRram
    lr.commonLoadRram.commonLoad.image = image
    lr.commonLoadRram.region_start = start
    lr.commonLoadRram.region_size = size
    lr.address = address
    lr.extrainfo = info


def load_flash_nvds(cmd, image, start, size, info):
    ln = cmd.loadFlashNvds
    ln.commonLoadFlash.commonLoad.image = image
    ln.commonLoadFlash.region_start = start
    ln.commonLoadFlash.region_size = size
    ln.extrainfo = info


def make_all_kinds(family):
    """Every kind, a command with no member, two members in one command, loads without their
    region, an empty image and an empty flash NVDS name."""
    a = Archive()
    full_meta(a, family)
    load_flash(a.script.add(), bytes(range(16)), 0x1000, 0x2000, 0x201000, "app")            # 0
    load_rram(a.script.add(), b"rram-image", 0x300, 10, 0x10300, "boot loader")               # 1
    load_flash_nvds(a.script.add(), b"nvds-flash", 0xFF000, 0x1000, "nvds.cfg")               # 2
    a.script.add().loadOtpNvds.commonLoad.image = b"otp"                                       # 3
    er = a.script.add().eraseRram                                                              # 4
    er.commonEraseRram.region_start = 0x400
    er.commonEraseRram.region_size = 0x800
    er.base_address = 0
    ef = a.script.add().eraseFlash                                                             # 5
    ef.commonEraseFlash.region_size = 0x3000
    ef.commonEraseFlash.address = 0x8000
    ef.base_address = 0x200000
    rmw = a.script.add().nvdsReadModWrite                                                      # 6
    rmw.invert = True
    rmw.nvdsContent = b"\x01\x02\x03"
    ce = a.script.add().cmdExtend                                                              # 7
    ce.commonLoad.image = b"ext"
    ce.type = 7
    ce.extrainfo = "cfg"
    a.script.add()                                                                             # 8: no member
    data = a.SerializeToString()
    # 9: an RRAM load and then a flash load in one command: the last one read wins.
    holder = Archive()
    first, second = holder.script.add(), holder.script.add()
    load_rram(first, b"lost", 0x9000, 4, 0x9000, "first")
    load_flash(second, b"kept", 0x5000, 0x1000, 0x5000, "second")
    data += entry(first.SerializeToString() + second.SerializeToString())
    b = Archive()
    b.script.add().loadFlash.extrainfo = "bare"                                                # 10: no region
    b.script.add().loadRram.extrainfo = "bare-rram"                                            # 11: no region
    load_flash(b.script.add(), b"", 0x3000, 0x1000, 0x200000, "")                             # 12: empty image
    load_flash_nvds(b.script.add(), b"x", 0x6000, 0x1000, "")                                 # 13: empty name
    return data + b.SerializeToString()


def make_flash_offset(family):
    """Flash and RRAM addresses under a given platform family; one flash start near 2**32."""
    a = Archive()
    a.meta.platform.family = family
    load_flash(a.script.add(), b"F", 0x1000, 0x1000, 0x1000, "low")
    load_flash_nvds(a.script.add(), b"N", 0xFFFFF000, 0x1000, "top")
    ef = a.script.add().eraseFlash
    ef.commonEraseFlash.region_size = 0x1000
    ef.commonEraseFlash.address = 0
    load_rram(a.script.add(), b"R", 0x1000, 1, 0x1000, "rram")
    er = a.script.add().eraseRram
    er.commonEraseRram.region_start = 0x2000
    er.commonEraseRram.region_size = 0x1000
    return a.SerializeToString()


def make_hostile_names(_family):
    """Extra information that tries to leave the export folder."""
    a = Archive()
    for info in ["../x", "a/b", "a\\b", "\u00e9t\u00e9 \u2192 \u00fc", "..", "/etc/passwd", "  __a__  ", "ok-1.2_x"]:
        load_flash_nvds(a.script.add(), info.encode(), 0, 0x1000, info)
    load_flash(a.script.add(), b"L", 0, 0x1000, 0x1234, "../../up")
    ce = a.script.add().cmdExtend
    ce.commonLoad.image = b"E"
    ce.type = 3
    ce.extrainfo = "..\\..\\win"
    return a.SerializeToString()


def make_many_commands(_family):
    """1000 erases and then one payload: the payload's index has four digits."""
    a = Archive()
    for _ in range(1000):
        a.script.add().eraseRram.commonEraseRram.region_size = 0x1000
    a.script.add().loadOtpNvds.commonLoad.image = b"last"
    return a.SerializeToString()


def make_no_meta(_family):
    a = Archive()
    a.script.add().loadOtpNvds.commonLoad.image = b"otp"
    return a.SerializeToString()


def make_meta_only(family):
    a = Archive()
    full_meta(a, family)
    return a.SerializeToString()


FIXTURES = {
    "all_kinds": make_all_kinds,
    "flash_offset": make_flash_offset,
    "hostile_names": make_hostile_names,
    "many_commands": make_many_commands,
    "no_meta": make_no_meta,
    "meta_only": make_meta_only,
}


def shorten_bytes(message):
    """Long byte fields shown by length and digest, so dumps stay readable."""
    for field, value in message.ListFields():
        if field.type == F.TYPE_BYTES and len(value) > 64:
            digest = hashlib.sha256(value).hexdigest()[:16]
            setattr(message, field.name, f"<{len(value)} bytes sha256 {digest}>".encode())
        elif field.type == F.TYPE_MESSAGE and field.label != F.LABEL_REPEATED:
            shorten_bytes(value)


def dump(path):
    a = Archive()
    with open(path, "rb") as f:
        a.ParseFromString(f.read())
    shorten_bytes(a.meta)
    print("meta: " + text_format.MessageToString(a.meta, as_one_line=True))
    for i, cmd in enumerate(a.script):
        shorten_bytes(cmd)
        print(f"script[{i}]: " + text_format.MessageToString(cmd, as_one_line=True))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    make = sub.add_parser("make")
    make.add_argument("name", choices=sorted(FIXTURES))
    make.add_argument("out")
    make.add_argument("--family", default="qvr34")
    dump_parser = sub.add_parser("dump")
    dump_parser.add_argument("file")
    args = parser.parse_args()
    if args.command == "make":
        with open(args.out, "wb") as f:
            f.write(FIXTURES[args.name](args.family))
    else:
        dump(args.file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
