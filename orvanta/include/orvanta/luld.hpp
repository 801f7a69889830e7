#pragma once

namespace orvanta {

/// The Limit Up / Limit Down price band.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
};

}  // namespace orvanta
