#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "preprocess/lang.h"

// E-mail addresses read aloud: separators as words, the last label spelled when short
// ("ana_b@correo.es" -> "ana underscore b at correo dot E-S").
namespace talvo::preprocess::rewrite::emails {

std::optional<std::string> emails(std::string_view word, Lang lang);

}  // namespace talvo::preprocess::rewrite::emails
