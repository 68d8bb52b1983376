#pragma once

namespace pfapi {

// Starts the sweep's 5-second spacing from now; called as the API starts.
void ResetIdleSweepClock();

}  // namespace pfapi
