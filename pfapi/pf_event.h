// The two kinds of job: PFEvent hands an endpoint's pending driver events to
// the callbacks, PFEventOut flushes its injection queues to the driver. Both
// run with the API lock held and release it around every callback and write.
#pragma once

#include <cstdint>

#include "pfapi/records.h"
#include "pfapi/thread_job.h"

namespace pfapi {

struct EndpointJob : ThreadJob {
  EndpointJob(int32_t jobKind, EndpointId jobId, uint32_t jobMask)
      : kind(jobKind), id(jobId), mask(jobMask) {}

  bool Has(uint32_t code) const { return (mask & (1u << code)) != 0; }

  int32_t kind;  // EndpointKind
  EndpointId id;
  uint32_t mask;  // bit n: a record of code n is pending
};

class PFEvent : public EndpointJob {
 public:
  using EndpointJob::EndpointJob;
  void Execute() override;
};

class PFEventOut : public EndpointJob {
 public:
  using EndpointJob::EndpointJob;
  void Execute() override;
};

}  // namespace pfapi
