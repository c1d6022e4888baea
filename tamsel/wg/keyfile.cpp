// Reading and creating the key file: a key is written to a fresh file and moved into place, so a
// file is never seen half written.
#include "tamsel/wg/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "tamsel/log/log.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {

namespace fs = std::filesystem;

namespace {
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}
}  // namespace

namespace {
// A key text is 44 characters; a file much longer than that is no key and is not read whole.
constexpr size_t kKeyFileMax = 4096;

// The key file's text: nullopt when there is none to use (missing, unreadable, blank), so a new
// key is made; an error for a file that must not be replaced or read on.
Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  // Opened without blocking: a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::optional<std::string>();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file");
  }
  std::string text(kKeyFileMax + 1, '\0');
  size_t got = 0;
  bool bad = false;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bad = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (bad) return std::optional<std::string>();
  if (got > kKeyFileMax) return fail("invalid WireGuard private key");
  text.resize(got);
  auto key = trim(text);
  if (key.empty()) return std::optional<std::string>();
  // A key that will be used (a malformed one stops the agent anyway) but others may have read.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) && PublicKey(key)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    log::logf("key file " + path + " is readable by group or others (mode " + mode + "); chmod 600 it");
  }
  return std::optional<std::string>(std::move(key));
}
}  // namespace

Result<std::string> loadOrCreateKey(const std::string& path) {
  auto existing = readKeyFile(path);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);
  std::error_code ec;
  auto dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir " + dir.string() + ": " + sysErrText(ec), ec);
    ::chmod(dir.c_str(), 0700);
  }
  auto key = GenerateKey();
  if (!key) return key;
  // Written to a fresh file with owner-only permissions, then moved over the old one. Failures
  // name the key file: the temporary one is ours alone.
  auto tmp = path + ".tmp";
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return fail("write " + path + ": " + errnoText(err), std::error_code(err, std::system_category()));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return failed(err);
  }
  ::fchmod(fd, 0600);
  std::string text = *key + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int werr = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    werr = errno;
  }
  ::close(fd);
  if (!ok) return failed(werr == 0 ? EIO : werr);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  return key;
}


}  // namespace tamsel::wg
