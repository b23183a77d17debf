/*
 * Draws bytes from the kernel's random source and turns them into hexadecimal text; a failed read
 * is passed up through each function as an error.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/base/text.h"

namespace tamberlow::base {

Expected<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One call may deliver fewer bytes than asked, so each round fills the rest.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read random bytes", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Expected<std::string> randomHex(size_t n) {
  Expected<std::string> bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

Expected<std::string> newID() { return randomHex(16); }

}  // namespace tamberlow::base
