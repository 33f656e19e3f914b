// The frames a user hands to limctl: hex on the command line, a file of
// frames, or a frame made from a type and a size. Every one is checked to be
// a whole LIM frame before any library is touched.
#pragma once

#include <string>
#include <vector>

#include "tools/common/FrameText.h"

namespace framesource {

// One whole frame from hex text.
bool FromHex(const std::string& hex, limtool::Bytes* frame, std::string* error);
// Whole frames back to back, as raw bytes or as hex text.
bool FromFile(const std::string& path, std::vector<limtool::Bytes>* frames, std::string* error);
// The same for a file's contents already read; `name` names it in errors.
bool FromFileBytes(limtool::Bytes data, const std::string& name,
                   std::vector<limtool::Bytes>* frames, std::string* error);
// "TYPE:SIZE", e.g. "3000:64".
bool FromTypeAndSize(const std::string& text, limtool::Bytes* frame, std::string* error);

// The whole contents of a file, at most `maxBytes`. False with a reason.
bool ReadFile(const std::string& path, size_t maxBytes, limtool::Bytes* bytes, std::string* error);

} // namespace framesource
