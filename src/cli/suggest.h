// "Did you mean" for mistyped subcommands, options and values: the Jaro
// similarity over Unicode scalar values, with candidates kept only above 0.7.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Jaro similarity in [0, 1]; two empty texts are 1, one empty text is 0.
double jaro_similarity(std::string_view a, std::string_view b);

// The candidates more similar to `typed` than 0.7, least similar first, so the
// best is the last one (equal scores keep the candidates' order).
std::vector<std::string> similar_candidates(std::string_view typed, const std::vector<std::string_view>& candidates);
