/*
 * Finds who owns a listening TCP port by joining two views of /proc through the socket's inode.
 * ListeningInodes takes the inodes from the kernel's socket tables; PortHolders looks for links to
 * them in the fd folders of the processes, crosses off what it finds and names the rest by address
 * alone. Folders that cannot be read are passed over through error codes, so another user's
 * process ends up in that rest.
 */
#include "tests/support/port_holder.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kListenState[] = "0A";

// The inodes of the sockets listening on `port`, with their local address as the kernel lists
// it ("0100007F:BAAD"), from /proc/net/tcp and tcp6.
std::map<std::string, std::string> ListeningInodes(int port) {
  std::map<std::string, std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != kListenState || colon == std::string::npos) {
        continue;
      }
      // The port is the hex number after the last colon: BAAD is 47789.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes[inode] = local;
      }
    }
  }
  return inodes;
}

std::string CommandLineOf(const fs::path& process) {
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!words.empty() && words.back() == '\0') {
    words.pop_back();
  }
  // The kernel separates the arguments with NUL bytes; spaces make them one readable line.
  for (char& c : words) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return words;
}

}  // namespace

std::string PortHolders(int port) {
  std::map<std::string, std::string> inodes = ListeningInodes(port);
  std::string holders;
  auto add = [&holders](const std::string& text) {
    holders += (holders.empty() ? "" : "; ") + text;
  };
  std::error_code error;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    // Names with a non-digit in them are not pids. Once no inode is left to place, the remaining
    // entries are passed over unopened.
    if (inodes.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code fdError;
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(fd.path(), linkError).string();
      if (target.rfind("socket:[", 0) != 0) {
        continue;
      }
      // For socket:[12345], 14 characters long, this skips the 8 of the prefix and takes 14 - 9 =
      // 5, leaving out the closing bracket.
      auto found = inodes.find(target.substr(8, target.size() - 9));
      if (found != inodes.end()) {
        add("pid " + pid + " (" + CommandLineOf(process.path()) + ")");
        inodes.erase(found);
        break;
      }
    }
  }
  for (const auto& [inode, local] : inodes) {
    add("a process this user cannot see, listening on " + local);
  }
  return holders;
}

}  // namespace vvr::testing
