// The pieces of the statistics reports that others reuse (the volume
// statistics print through the same "STATS:" lines).
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include "kolm/server/stats_manager.h"

// Every line of a text report is built in a buffer this large.
constexpr size_t KOLMStatsLineBytes = 200;

// Puts "Hit", "Read" and "Write" of `stats` into `tree`.
void KOLMCacheStatsJSON(boost::property_tree::ptree* tree, const KOLMCacheStats& stats);
