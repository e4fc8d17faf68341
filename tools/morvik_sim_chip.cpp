// Serves one simulated chip (boot ROM and loader) on a new pseudo-terminal until stopped.
// See tools/README.md or --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/bytes_utils.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"

namespace fs = std::filesystem;
using namespace morvik;
using namespace morvik::testing;
using namespace morvik::testing::sim;

namespace {

// The defaults quoted in this text are not set in this program: parse() assigns a field only when
// its option is given, so they come from ChipConfig and ChipFaults and have to be kept in step
// with them by hand. The same goes for the limits, which parse() checks with its own numbers.
constexpr const char* USAGE = R"(Usage: morvik_sim_chip [options]

Serves one simulated chip on a new pseudo-terminal: its boot ROM (XMODEM upload of the loader
image) and the loader program (the vendor HCI commands). Prints the port's path as the first line
of standard output, then runs until SIGINT or SIGTERM.

Signals: SIGUSR1 resets the chip into its stored loader, which sends its boot event after the
boot delay (a normal boot); SIGUSR2 resets it into the boot ROM.

A host that has opened the port gets the boot event once it has flushed its input (or 5 s after
the open); one that opens the port again before it has sent the loader anything gets it again.

Line:
  --link PATH                  also make a symbolic link PATH to the port (an existing symbolic
                               link there is replaced; the link is removed at exit)
  --mode rom|resident          what runs after power-up and after a plain reset (default rom)
  --rom-baudrate N             the boot ROM's rate (default 115200)
  --baudrate N                 the loader's rate when it starts (default 115200)
  --min-baudrate N             lowest rate the baud-rate command accepts (default 1200)
  --max-baudrate N             highest rate the baud-rate command accepts (default 4000000)
  --no-pacing                  bytes cross at once instead of at baud/10 bytes per second
Boot and timing:
  --boot-delay-ms N            from the end of an upload or a reset to the boot event (default 100)
  --boot-event-on-open         the running loader also sends its boot event each time the host
                               opens the port
  --open-event-delay-ms N      from that open to the event, at the earliest (default 50)
  --rom-request-interval-ms N  silence after which the ROM sends 'C' to a waiting sender
                               (default 1000)
  --rom-checksum               the ROM asks with NAK for 8-bit checksum blocks instead of 'C'
  --rom-version N              the ROM's answer to 'V' (default 0x10)
  --frame-timeout-ms N         a partial command or block is dropped after this silence
                               (default 1000)
Memory and identity:
  --ram START:SIZE             the loader's RAM buffer (default 0x20000:0x4000)
  --rram START:SIZE            RRAM storage, erased to 0xFF (default 0x0:0x20000)
  --flash START:SIZE           flash storage, erased to 0xFF (default 0x200000:0x400000)
  --app-ver N                  loader application version (default 0x0102)
  --protocol-ver N             loader protocol version (default 0x0001)
  --num-flash N                flash count in the information answer (default 1)
  --flash-ids HEX              flash identifier bytes (default 5A4016)
  --boot-text TEXT             the boot event's text (default Zorvane)
  --dump-piece N               data bytes per dump event, 1 to 245 (default 240)
  --reset-file PATH            writing this file resets the chip: "rom" into the boot ROM,
                               "normal" into the stored loader, anything else into --mode
Faults:
  --fault-status OPCODE=STATUS answers to OPCODE carry STATUS (any byte; repeatable), e.g.
                               0xF874=7; a non-zero STATUS also refuses the command
  --fault-wrong-seq            write-data answers echo the sequence number plus one
  --fault-wrong-xor            XOR-check answers carry a wrong XOR byte
  --fault-wrong-sha            SHA-256 answers carry a wrong first byte
  --fault-no-boot-event        the loader never sends its boot event
  --fault-garbage HEX          these bytes go out before every answer
  --fault-split N              event frames go out in pieces of N bytes
  --fault-split-pause-ms N     pause between those pieces (default 2)
  --fault-answer-mode1         mode-1 write-data and throughput packets are answered too
  --fault-dump-bytes N         N > 0: N extra bytes after a dump's range; N < 0: -N bytes missing
  --fault-dump-bad-xor N       event N (0 = first) of every dump has a wrong XOR byte
  --fault-silent-after N       the chip sends nothing after N more bytes
  --fault-nak-storm N          the ROM answers the next N blocks with NAK
Other:
  --verbose                    print everything the chip receives on standard error
  --help                       show this text
Numbers take the prefixes 0x, 0o and 0b.
)";

// A mistake on the command line. main() turns it into exit code 2 with a hint at --help, while a
// failure once the chip is being set up or served ends with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Takes the sign off first, so that the prefix is looked for at the start of the digits: "-0x10"
// becomes "0x10", then base 16 with "10", which reads as 16 and returns -16. The option is there
// only to name it in the error.
long long parse_int(const std::string& text, const std::string& option) {
  std::string t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  // More than two characters are required, so a prefix needs at least one digit after it. A bare
  // "0x" stays in base 10, where stoll stops after the "0", and one character used of two is
  // refused below. A leading zero alone does not mean octal: "010" is ten.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) base = 8;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) base = 2;
  if (base != 10) t.erase(0, 2);
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(t, &used, base);
  } catch (const std::exception&) {
    // stoll throws for text without digits and for a number too large for long long. Zero
    // characters used then fails the comparison below, since text that is not empty has a larger
    // size.
    used = 0;
  }
  // The whole text has to be a number: "12ab" gives 12 with two characters used of four and is
  // refused. The empty text needs its own check because there both counts are 0.
  if (t.empty() || used != t.size()) throw UsageError(fmt::format("{}: invalid number '{}'", option, text));
  return negative ? -v : v;
}

// Splits at the first colon and reads both halves with parse_int, so each may have its own prefix:
// "0x20000:0x4000" gives start 131072 and size 16384.
MemoryRegion parse_region(const std::string& text, const std::string& option) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw UsageError(option + ": expected START:SIZE");
  const long long start = parse_int(text.substr(0, colon), option);
  const long long size = parse_int(text.substr(colon + 1), option);
  // The end is exclusive and may be exactly 2^32: 0xFFFFF000:0x1000 covers the last 4096
  // addresses. An empty region is refused.
  if (start < 0 || size <= 0 || start + size > (1LL << 32)) throw UsageError(option + ": range outside 32 bits");
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size)};
}

// Turns whatever the conversion throws into a UsageError, because the handler around parse() in
// main() catches only that type and other exceptions would end the program without a message of
// its own.
Bytes parse_hex(const std::string& text, const std::string& option) {
  try {
    return lib::hex_to_bytes(text);
  } catch (const std::exception&) {
    throw UsageError(option + ": expected hexadecimal bytes");
  }
}

// What main() needs from the command line. Without a link, nothing is created at start or removed
// at exit.
struct Options {
  ChipConfig config;
  std::optional<fs::path> link;
  bool verbose = false;
  bool help = false;
};

// Walks the arguments once, from left to right. An option given again replaces its earlier value,
// except --fault-status, which collects one status per opcode. The first mistake found ends the
// parse with a UsageError.
Options parse(int argc, char** argv) {
  Options o;
  // Both are references into the result, so the assignments below land in the Options that is
  // returned.
  ChipConfig& c = o.config;
  ChipFaults& f = c.faults;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and moves the loop past it. That lets
    // "--fault-dump-bytes -4" work, and it also means "--link --verbose" makes "--verbose" the
    // path. The name `a` still refers to the option itself afterwards, for the error messages.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(a + ": missing value");
      return args[++i];
    };
    // Both limits are allowed values. The check comes before the casts in the branches below, so a
    // limit has to fit the type of its field: 0..255 for a uint8_t, 0..0xFFFF for a uint16_t.
    auto number = [&](long long lo, long long hi) {
      const long long v = parse_int(value(), a);
      if (v < lo || v > hi) throw UsageError(fmt::format("{}: {} is outside {}..{}", a, v, lo, hi));
      return v;
    };
    // At most one hour, and never negative.
    auto ms = [&] { return std::chrono::milliseconds(number(0, 3600000)); };
    // The parse goes on after --help, so a wrong option later on the line still ends in an error
    // instead of the help text.
    if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--link") o.link = fs::path(value());
    else if (a == "--mode") {
      const std::string m = value();
      if (m == "rom") c.mode = ChipMode::BOOT_ROM;
      else if (m == "resident") c.mode = ChipMode::RESIDENT;
      else throw UsageError("--mode: expected rom or resident");
    }
    else if (a == "--rom-baudrate") c.rom_baudrate = static_cast<int>(number(50, 100000000));
    else if (a == "--baudrate") c.loader_baudrate = static_cast<int>(number(50, 100000000));
    else if (a == "--min-baudrate") c.min_baudrate = static_cast<int>(number(0, 100000000));
    else if (a == "--max-baudrate") c.max_baudrate = static_cast<int>(number(0, 100000000));
    else if (a == "--no-pacing") c.pacing = false;
    else if (a == "--boot-delay-ms") c.boot_delay = ms();
    else if (a == "--boot-event-on-open") c.boot_event_on_open = true;
    else if (a == "--open-event-delay-ms") c.open_event_delay = ms();
    else if (a == "--rom-request-interval-ms") c.rom_request_interval = ms();
    else if (a == "--rom-checksum") c.rom_checksum_mode = true;
    else if (a == "--rom-version") c.rom_version = static_cast<std::uint8_t>(number(0, 255));
    else if (a == "--frame-timeout-ms") c.frame_timeout = ms();
    else if (a == "--ram") c.ram_buffer = parse_region(value(), a);
    else if (a == "--rram") c.rram = parse_region(value(), a);
    else if (a == "--flash") c.flash = parse_region(value(), a);
    else if (a == "--app-ver") c.app_ver = static_cast<std::uint16_t>(number(0, 0xFFFF));
    else if (a == "--protocol-ver") c.protocol_ver = static_cast<std::uint16_t>(number(0, 0xFFFF));
    else if (a == "--num-flash") c.num_flash = static_cast<std::uint8_t>(number(0, 255));
    else if (a == "--flash-ids") c.flash_ids = parse_hex(value(), a);
    else if (a == "--boot-text") c.boot_app_ver = value();
    else if (a == "--dump-piece") c.dump_piece = static_cast<std::size_t>(number(1, 245));
    else if (a == "--reset-file") c.reset_file = fs::path(value());
    else if (a == "--fault-status") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos) throw UsageError(a + ": expected OPCODE=STATUS");
      // "0xF874=7" is cut at the '=' into opcode 0xF874 and status 7. Both numbers come from one
      // argument, so number() cannot be used and the ranges are checked here.
      const long long op = parse_int(v.substr(0, eq), a);
      const long long st = parse_int(v.substr(eq + 1), a);
      if (op < 0 || op > 0xFFFF || st < 0 || st > 0xFF) throw UsageError(a + ": opcode or status out of range");
      // Another opcode adds an entry; the same opcode again replaces its status.
      f.status_for_opcode[static_cast<std::uint16_t>(op)] = static_cast<std::uint8_t>(st);
    }
    else if (a == "--fault-wrong-seq") f.wrong_seq_no = true;
    else if (a == "--fault-wrong-xor") f.wrong_xor = true;
    else if (a == "--fault-wrong-sha") f.wrong_sha = true;
    else if (a == "--fault-no-boot-event") f.no_boot_event = true;
    else if (a == "--fault-garbage") f.garbage_before_answers = parse_hex(value(), a);
    else if (a == "--fault-split") f.split_frames = static_cast<std::size_t>(number(0, 1 << 20));
    else if (a == "--fault-split-pause-ms") f.split_pause = ms();
    else if (a == "--fault-answer-mode1") f.answer_mode1 = true;
    else if (a == "--fault-dump-bytes") f.dump_length_delta = static_cast<int>(number(-(1 << 30), 1 << 30));
    else if (a == "--fault-dump-bad-xor") f.dump_bad_xor_event = static_cast<int>(number(0, 1 << 30));
    else if (a == "--fault-silent-after") f.silent_after_bytes = number(0, 1LL << 62);
    else if (a == "--fault-nak-storm") f.xmodem_nak_storm = static_cast<int>(number(0, 1 << 30));
    else if (a == "--verbose") o.verbose = true;
    else throw UsageError("unknown option " + a);
  }
  return o;
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
const char* kind_name(ReceivedItem::Kind k) {
  switch (k) {
    case ReceivedItem::Kind::COMMAND: return "command";
    case ReceivedItem::Kind::DISCARDED: return "discarded";
    case ReceivedItem::Kind::ROM_BYTE: return "rom byte";
    case ReceivedItem::Kind::XMODEM_BLOCK: return "xmodem block";
  }
  return "?";
}

}  // namespace

// The order matters: the signals are blocked before the chip exists, and the path is printed only
// when the port and its link are ready. Then the main thread does nothing but wait for signals.
int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "morvik_sim_chip: " << e.what() << "\n(see --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << USAGE;
    return 0;
  }

  // The threads the chip starts inherit this mask; the signals are taken below with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // A blocked signal that comes before the loop below stays pending until sigwait takes it.
  // Otherwise its default action would end the process on the spot and leave the link behind.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  options.config.log_limit = 1000;
  if (options.verbose) {
    // Standard error keeps these lines out of standard output, where a caller reads the port's
    // path. The callback has to be set before the configuration is handed to the chip.
    options.config.on_received = [](const ReceivedItem& item) {
      std::fprintf(stderr, "received %s: %s\n", kind_name(item.kind), lib::bytes_to_hex(item.bytes).c_str());
    };
  }

  try {
    PtyPair pty;
    // Declared after the pseudo-terminal, so the chip is destroyed first, while its port still
    // exists.
    SimChip chip(pty, options.config);
    if (options.link) {
      std::error_code ec;
      // symlink_status looks at the link itself, so one left dangling by an earlier run is
      // replaced too. Anything else at that path is kept: create_symlink then throws and the
      // program ends with 1.
      if (fs::is_symlink(fs::symlink_status(*options.link, ec))) fs::remove(*options.link);
      fs::create_symlink(pty.slave_path(), *options.link);
    }
    // The flush is needed: on a pipe the line would otherwise stay in the buffer while the program
    // sits in sigwait. It comes after the link is made, so whoever has read the line can open
    // either name.
    std::cout << pty.slave_path() << std::endl;

    for (;;) {
      int sig = 0;
      // Equal signals that are pending together count once, so two quick SIGUSR1 may give a single
      // reset.
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        // The two signals choose the mode themselves, whatever --mode says.
        chip.pull_reset(ChipMode::RESIDENT);
      } else if (sig == SIGUSR2) {
        chip.pull_reset(ChipMode::BOOT_ROM);
      } else {
        // SIGINT, SIGTERM and SIGHUP all end here, with an orderly stop and exit code 0.
        break;
      }
    }
    chip.stop();
    if (options.link) {
      std::error_code ec;
      // Removes the link only while it still leads to this port. A second chip started with the
      // same --link has replaced it with its own, which must survive this exit.
      if (fs::is_symlink(fs::symlink_status(*options.link, ec)) && fs::read_symlink(*options.link, ec) == pty.slave_path()) {
        fs::remove(*options.link, ec);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "morvik_sim_chip: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
