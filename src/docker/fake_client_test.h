// An engine held in memory behind the client interface, for tests of the provider and of the
// lifecycle above it: containers by ID, counts of what was sent, and faults to inject.
#pragma once

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "docker/docker.h"
#include "jsonio/timefmt.h"

namespace yeld::docker::testing {

// The client interface is const, so the state that its methods change is mutable. Refusals go
// through the same CheckReference, Same and Reclaimed as the tests of those helpers, which keeps
// the fake's verdicts in step with them. No lock guards the map or the counters, so drive one fake
// from one thread at a time.
class FakeClient : public Client {
 public:
  Target target{"", "unix:///fake.sock", "DAEMON-1", "linux"};
  mutable std::map<std::string, Container> containers;  // by ID
  // These rise only once an action is past its checks and its before-send callback, so a refused
  // call leaves them unchanged.
  mutable int stops = 0, starts = 0, removes = 0;
  // Set to fail the next calls of the engine (as a daemon that is down).
  mutable Error down;
  // Called between the before-send callback and the action: a test may kill or change things.
  std::function<void(std::string_view action)> onSend;
  mutable int clock = 0;
  int made = 0;

  // The returned reference points into the map, so a test can edit the stored container in place
  // until that entry is erased or the map is replaced.
  Container& Add(const std::string& name, bool running) {
    Container c;
    ++made;
    // The running count makes each ID and creation time distinct: the first container gets zeros
    // ending in c0ffef and is created at second 1700000001.
    c.Id.ID = fmt::format("{:064x}", made + 0xc0ffee);
    c.Id.Created = Time(std::chrono::seconds(1700000000 + made));
    c.Id.Name = name;
    c.Id.ShortID = c.Id.ID.substr(0, 12);
    c.Id.Target = target;
    c.Running = running;
    c.Id.StartedAt = running ? nextStart() : "0001-01-01T00:00:00Z";
    return containers[c.Id.ID] = c;
  }
  std::string nextStart() const {
    // The clock moves on before use, so each start differs from the one recorded before it, which
    // is how a restart is noticed.
    return jsonio::FormatTime(Time(std::chrono::seconds(1800000000 + ++clock)));
  }

  Result<Container> Inspect(const Context&, const std::string& ref) const override {
    if (down) return Fail(down);
    if (Error err = CheckReference(ref)) return Fail(err);
    for (const auto& [id, c] : containers) {
      // A prefix counts only from 12 characters up; if several IDs share it, the first in map
      // order is returned.
      if (id == ref || c.Id.Name == ref || (ref.size() >= 12 && id.starts_with(ref))) return c;
    }
    return Fail(ErrContainerNotFound);
  }
  Result<std::vector<Container>> List(const Context&) const override {
    if (down) return Fail(down);
    std::vector<Container> out;
    for (const auto& [id, c] : containers) out.push_back(c);
    return out;
  }
  Result<std::vector<std::string>> ListIDs(const Context&) const override {
    if (down) return Fail(down);
    std::vector<std::string> out;
    for (const auto& [id, c] : containers) out.push_back(id);
    return out;
  }
  std::pair<bool, Error> Remove(
      const Context&, const Identity& rec,
      const std::function<Error(const std::vector<std::string>&)>& before) const override {
    if (down) return {false, down};
    auto it = containers.find(rec.ID);
    if (it == containers.end()) return {false, ErrContainerNotFound};
    if (!Same(it->second.Id, rec)) return {false, ErrIdentityChanged};
    auto [kept, err] = Reclaimed(it->second, rec);
    if (err) return {false, err};
    // Kept is not an error here: the container was taken back since the record was made, so
    // nothing is sent or counted.
    if (kept) return {true, Error()};
    // The snapshot is taken before the erase, so the evidence still lists the container about to
    // go.
    std::vector<std::string> ids;
    for (const auto& [id, c] : containers) ids.push_back(id);
    if (before) {
      if (Error e = before(ids)) return {false, Join({ErrActionNotSent, e})};
    }
    if (onSend) onSend("rm");
    ++removes;
    // Erasing by key and not through the iterator stays valid even if onSend has already removed
    // the entry.
    containers.erase(rec.ID);
    return {false, Error()};
  }
  Error Start(const Context&, const Identity& rec) const override {
    if (down) return down;
    auto it = containers.find(rec.ID);
    if (it == containers.end()) return ErrContainerNotFound;
    if (!Same(it->second.Id, rec)) return ErrIdentityChanged;
    if (onSend) onSend("start");
    ++starts;
    // Starting a running container is counted but keeps its start time, so it does not look like a
    // restart.
    if (!it->second.Running) {
      it->second.Running = true;
      it->second.Id.StartedAt = nextStart();
    }
    return Error();
  }
  Error Stop(const Context&, const Identity& rec,
             const std::function<Error(const Container&)>& before) const override {
    if (down) return Join({ErrActionNotSent, down});
    auto it = containers.find(rec.ID);
    if (it == containers.end()) return Join({ErrActionNotSent, ErrContainerNotFound});
    if (!Same(it->second.Id, rec)) return Join({ErrActionNotSent, ErrIdentityChanged});
    if (it->second.AutoRemove) return Join({ErrActionNotSent, ErrAutoRemove});
    if (before) {
      if (Error e = before(it->second)) return Join({ErrActionNotSent, e});
    }
    if (onSend) onSend("stop");
    ++stops;
    // The container is looked up again because onSend may have erased it, which would leave the
    // earlier iterator dangling. The start time stays as it was, so a stopped container still
    // matches its record.
    auto again = containers.find(rec.ID);
    if (again != containers.end()) again->second.Running = false;
    return Error();
  }
  Error Available(const Context&) const override { return down; }
};

}  // namespace yeld::docker::testing
