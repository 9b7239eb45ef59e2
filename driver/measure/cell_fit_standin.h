// cell_fit_standin.h: the statistics keeper's cell fit of an IP size until
// the line's overhead estimators are built: an estimator without cell
// framing fits every size as it is.
#pragma once

#include <cstdint>

class stat_keeper;

inline uint32_t stat_keeper_cell_fit(const stat_keeper*, uint32_t ip_size)
{
    return ip_size;
}
