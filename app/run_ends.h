// The ends of analysis runs that the store could not write when they happened (a full disk, a
// database another program holds). A run that ended is over for the page whatever the store
// answered: its end is kept here, shown over the stored run, and written to the store as soon
// as the store takes writes again.
//
// Locks: mu_ guards the kept ends and is held across the store's writes of them, so that one
// end is written once; it is taken before the store's connection, and no other lock is taken
// while it is held.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/review.h"
#include "internal/persistence/store.h"

namespace tamberlow::app {

class UnrecordedRunEnds {
 public:
  explicit UnrecordedRunEnds(persistence::Store& store);
  UnrecordedRunEnds(const UnrecordedRunEnds&) = delete;
  UnrecordedRunEnds& operator=(const UnrecordedRunEnds&) = delete;

  // Ends the run in the store: failed with the failure, or cancelled without one. The store's
  // error is returned; unless the store no longer holds the run active (another path ended it)
  // or refuses the failure itself (one without a code), the end is kept until a later write of
  // it succeeds.
  base::Status record(const base::Context& ctx, const std::string& runID,
                      const std::string& sessionID,
                      const std::optional<domain::AnalysisFailure>& failure,
                      const domain::AnalysisCoverage& coverage);
  // Writes the kept ends, of one session or, for an empty ID, of all; an end the store no
  // longer holds active is dropped. Returns the first write the store still refuses (later
  // ones are not tried).
  base::Status settle(const base::Context& ctx, const std::string& sessionID = {});

  // For the workers: writes the kept ends when their next try is due. A try the store refuses
  // puts the next one off, 250 milliseconds at first and twice as long after each refusal up
  // to 8 seconds, so that a store another program holds is not kept busy by the tries. Returns
  // how long until the next try; none when no end is kept.
  std::optional<std::chrono::milliseconds> settleWhenDue(const base::Context& ctx);

  bool empty() const;
  // Whether the run's end is kept here.
  bool holds(const std::string& runID) const;
  // The session as it reads once the kept end of its latest run is written: the run ended as
  // kept, and the session's analysis status settled by the store's rule.
  void apply(domain::ReviewSession& session) const;

 private:
  struct End {
    std::string sessionID;
    std::optional<domain::AnalysisFailure> failure;  // none: cancelled
    domain::AnalysisCoverage coverage;
    base::Time at;
  };
  base::Status write(const base::Context& ctx, const std::string& runID, const End& end);
  // settle with mu_ held.
  base::Status settleLocked(const base::Context& ctx, const std::string& sessionID);

  persistence::Store& store_;
  mutable std::mutex mu_;
  std::map<std::string, End> ends_;  // guarded by mu_: run ID -> its end
  // The workers' next try and the wait after a refused one; guarded by mu_.
  std::chrono::steady_clock::time_point nextTry_{};
  std::chrono::milliseconds retryDelay_;
};

}  // namespace tamberlow::app
