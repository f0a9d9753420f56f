#pragma once

#include <string>

namespace strandway {

std::string ContainerForExtension(const std::string& extension);

}  // namespace strandway
