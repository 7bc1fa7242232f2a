// Help texts of corvel.rolling.
#pragma once

namespace corvel::rolling::docs {

extern const char* const kModule;
extern const char* const kRollingWindowFactor;
extern const char* const kCombinedRollingWindowFactor;

// A single-child builder: summary, `factor` and the window parameter, the
// RollingWindowFactor it returns.
const char* single_builder(const char* summary, const char* window);

// A two-child builder: summary, its two factors with their texts and
// `window`, the CombinedRollingWindowFactor it returns.
const char* pair_builder(const char* summary, const char* first, const char* first_text,
                         const char* second, const char* second_text);

// EVERY, built on COUNT.
const char* every();

}  // namespace corvel::rolling::docs
