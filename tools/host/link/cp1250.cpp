// SPDX-License-Identifier: Apache-2.0
#include "host/link/cp1250.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace pbx::host {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One conversion descriptor per call: iconv keeps shift state in it, and the
// driver's thread and the command line may convert at the same time.
class Converter {
 public:
  Converter() : cd_(iconv_open("UTF-8", "CP1250")) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error("iconv cannot convert from CP1250 to UTF-8");
    }
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::string Convert(std::string_view text) {
    std::string out;
    // A Windows-1250 character takes at most three bytes of UTF-8.
    std::string buffer(text.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    while (inLeft > 0) {
      char* next = buffer.data();
      std::size_t outLeft = buffer.size();
      const std::size_t rc = iconv(cd_, &in, &inLeft, &next, &outLeft);
      out.append(buffer.data(), static_cast<std::size_t>(next - buffer.data()));
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: an undefined byte. Mark it and go on after it.
      out.append(kReplacement);
      ++in;
      --inLeft;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Cp1250ToUtf8(std::string_view text) {
  // Plain ASCII is the same in both: no descriptor needed.
  bool ascii = true;
  for (const char c : text)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(text);
  Converter converter;
  return converter.Convert(text);
}

}  // namespace pbx::host
