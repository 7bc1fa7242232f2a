// Help texts of corvel.ombrix: for each operator, the text of its frame
// function (`*_frame`, the lower-case name) and of its factor builder
// (`*_factor`, the upper-case name).
#pragma once

namespace corvel::ombrix::docs {

extern const char* const kOmbrixFactor;
extern const char* const kUnaryOmbrixFactor;
extern const char* const kCombinedOmbrixFactor;

const char* rank_frame();
const char* rank_factor();
const char* scale_frame();
const char* scale_factor();
const char* demean_frame();
const char* demean_factor();
const char* zscore_frame();
const char* zscore_factor();
const char* quantile_frame();
const char* quantile_factor();
const char* top_frame();
const char* top_factor();
const char* bottom_frame();
const char* bottom_factor();
const char* industry_neutralize_frame();
const char* industry_neutralize_factor();
const char* fillna_frame();
const char* fillna_factor();
const char* regression_frame();
const char* regression_factor();
const char* symmetric_orth_factor();

}  // namespace corvel::ombrix::docs
