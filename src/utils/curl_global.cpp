#include "utils/curl_global.h"

#include <curl/curl.h>

namespace strandway {

void EnsureCurlGlobalInit() {
  // Never cleaned up: transfers may still run while the process ends.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

}  // namespace strandway
