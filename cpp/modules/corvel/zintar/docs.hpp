// Help texts of corvel.zintar.
#pragma once

namespace corvel::zintar::docs {

extern const char* const kModule;

}  // namespace corvel::zintar::docs
