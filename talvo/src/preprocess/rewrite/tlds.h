#pragma once

#include <string_view>

// The IANA list of top-level domains, by which a word is told to be a web address.
namespace talvo::preprocess::rewrite::tlds {

// True when the label, upper-cased, is a top-level domain ("com", "UK", "xn--p1ai").
bool is_tld(std::string_view label);

}  // namespace talvo::preprocess::rewrite::tlds
