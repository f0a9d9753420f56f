#pragma once

namespace strandway {

// Sets libcurl up for the process, once; call before making any handle.
void EnsureCurlGlobalInit();

}  // namespace strandway
