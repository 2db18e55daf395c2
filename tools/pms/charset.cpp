// SPDX-License-Identifier: Apache-2.0
#include "pms/charset.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace pbx::pms {
namespace {

class Iconv {
 public:
  Iconv(const std::string& from, const std::string& to)
      : handle_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(handle_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

bool CanConvert(const std::string& from, const std::string& to) {
  return Iconv(from, to).ok();
}

std::optional<std::string> Convert(std::string_view text, const std::string& from,
                                   const std::string& to) {
  if (from == to) return std::string(text);
  Iconv cd(from, to);
  if (!cd.ok()) return std::nullopt;
  std::string input(text);
  std::vector<char> output(input.size() * 4 + 8);
  char* in = input.data();
  std::size_t inLeft = input.size();
  char* out = output.data();
  std::size_t outLeft = output.size();
  if (iconv(cd.get(), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  return std::string(output.data(), output.size() - outLeft);
}

}  // namespace pbx::pms
