// Help texts of corvel.engine_v2.fennox.
#pragma once

namespace corvel::fennox::docs {

extern const char* const kExecuteFactor;
extern const char* const kEnsureEndDate;
extern const char* const kExecFunc;

}  // namespace corvel::fennox::docs
