#pragma once

#include <cstdint>
#include <string>

// Sizes as people read them, for the engine's texts and the front ends alike.
namespace strandway {

// Binary units with one decimal: "512 B", "1.5 KiB", "61.7 MiB", "2.0 GiB".
std::string FormatBytes(int64_t bytes);

}  // namespace strandway
