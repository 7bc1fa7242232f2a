// Help texts of corvel.analysis.neutralize.
#pragma once

namespace corvel::neutralize_docs {

extern const char* const kModule;
extern const char* const kNeutralize;

}  // namespace corvel::neutralize_docs
