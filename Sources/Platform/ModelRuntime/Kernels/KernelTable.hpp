#pragma once

#include "Platform/ModelRuntime/OpContext.hpp"

#include <string>
#include <unordered_map>

namespace sonalith::ml {

// A kernel reads its parameters from the context, checks shapes and element types
// (throwing through `OpContext::fail`), and sets every output.
using KernelFn = void (*)(OpContext&);
using KernelTable = std::unordered_map<std::string, KernelFn>;

// Every op the runtime can run, by its program-text name. Loading a bundle looks each op up
// here once, so an op missing from the table fails the load by name.
const KernelTable& kernelTable();

// nullptr when the op is unknown.
KernelFn findKernel(const std::string& opType);

}  // namespace sonalith::ml
