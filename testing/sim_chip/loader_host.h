// The host's loader stack on a simulated chip, for tests of the gateway, the agent and the
// programming recipe: serial module, HciModule, HciGateway and MorvikAgent over a
// pseudo-terminal whose far end is a SimChip running its loader.
//
//   LoaderHost host;                        // resident loader, no line pacing
//   host.agent.program_binaries({...});
//   host.chip.read_memory(0x200000, n);
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/morvik_agent.h"
#include "deviceio/serial_io_module.h"
#include "gateway/hci_gateway.h"
#include "packet/hci_module.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/sim_chip/wire_codec.h"

namespace morvik::testing::sim {

inline ChipConfig resident_chip(bool pacing = false) {
  ChipConfig c;
  c.mode = ChipMode::RESIDENT;
  c.pacing = pacing;
  return c;
}

// Faults built by naming the ones to switch on: faults_with([](ChipFaults& f) { f.wrong_xor = true; }).
inline ChipFaults faults_with(const std::function<void(ChipFaults&)>& set) {
  ChipFaults f;
  set(f);
  return f;
}

struct LoaderHost {
  explicit LoaderHost(ChipConfig config = resident_chip())
      : chip(pty, config),
        serial(std::make_shared<deviceio::SerialIoModule>(pty.port(), config.loader_baudrate, false, "ascii", 3.0)),
        hci(std::make_shared<packet::HciModule>(serial)),
        gateway(std::make_shared<gateway::HciGateway>(hci)),
        agent(gateway) {
    serial->open();
  }
  ~LoaderHost() { serial->close(); }
  LoaderHost(const LoaderHost&) = delete;
  LoaderHost& operator=(const LoaderHost&) = delete;

  PtyPair pty;
  SimChip chip;
  std::shared_ptr<deviceio::SerialIoModule> serial;
  std::shared_ptr<packet::HciModule> hci;
  std::shared_ptr<gateway::HciGateway> gateway;
  agent::MorvikAgent agent;
};

// The commands the chip received, one line each, decoded with the chip's own codec:
//   "clean 00020000+4096", "write 00020000 seq 0 mode 2 size 247", "xor 00020000+4096",
//   "apply 00020000->00200000 4096", other opcodes as "op F870".
inline std::vector<std::string> command_trace(const SimChip& chip) {
  std::vector<std::string> out;
  for (const Bytes& c : chip.received_commands()) {
    const std::uint8_t* p = c.data() + 4;
    const std::size_t plen = c.size() - 4;
    switch (wire::le16(c.data() + 1)) {
      case wire::OP_BLOCK_CLEAN:
        out.push_back(plen == 8 ? fmt::format("clean {:08X}+{}", wire::le32(p), wire::le32(p + 4)) : "clean ?");
        break;
      case wire::OP_WRITE_DATA:
        out.push_back(plen >= 7
                          ? fmt::format("write {:08X} seq {} mode {} size {}", wire::le32(p + 1), p[5], p[0], p[6])
                          : "write ?");
        break;
      case wire::OP_XOR_CHECK:
        out.push_back(plen == 8 ? fmt::format("xor {:08X}+{}", wire::le32(p), wire::le32(p + 4)) : "xor ?");
        break;
      case wire::OP_APPLY:
        out.push_back(plen == 12
                          ? fmt::format("apply {:08X}->{:08X} {}", wire::le32(p), wire::le32(p + 4), wire::le32(p + 8))
                          : "apply ?");
        break;
      default:
        out.push_back(fmt::format("op {:04X}", wire::le16(c.data() + 1)));
    }
  }
  return out;
}

}  // namespace morvik::testing::sim
