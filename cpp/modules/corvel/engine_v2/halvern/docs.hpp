// Help texts of corvel.engine_v2.halvern.
#pragma once

namespace corvel::halvern::docs {

extern const char* const kGetUniverseMask;
extern const char* const kAlignWithHkTradingDates;
extern const char* const kCachedHalvern;

}  // namespace corvel::halvern::docs
