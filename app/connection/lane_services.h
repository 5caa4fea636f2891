#pragma once

// The process's lanes: the lane controller over the core service, the entry pool, the bundle
// runtime and the connect sequence, whose guarded automatic connect repairs a session whose
// lane swap could not be confirmed.
//
// Threads: main thread.

class LaneController;

namespace LaneServices {

LaneController& controller();

} // namespace LaneServices
