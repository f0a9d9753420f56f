// Feeds arbitrary bytes to strict base64. A text that decodes is exactly the
// encoding of its bytes (every byte string has one encoding), a refusal names
// an offset inside the text or its end, and the encoding of any bytes
// decodes back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/base64.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// The offset in "illegal base64 data at input byte N".
size_t OffsetIn(const std::string& error) {
  const std::string prefix = "illegal base64 data at input byte ";
  Check(error.rfind(prefix, 0) == 0);
  const std::string digits = error.substr(prefix.size());
  Check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
  return std::stoul(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  strandway::Result<std::string> decoded = strandway::DecodeBase64(input);
  if (decoded.ok()) {
    Check(strandway::EncodeBase64(decoded.value()) == input);
  } else {
    Check(OffsetIn(decoded.status().message()) <= size);
  }

  const std::string encoded = strandway::EncodeBase64(input);
  Check(encoded.size() % 4 == 0);
  strandway::Result<std::string> round = strandway::DecodeBase64(encoded);
  Check(round.ok() && round.value() == input);
  return 0;
}
