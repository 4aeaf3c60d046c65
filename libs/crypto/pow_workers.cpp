// The search of the proof of work on every core; see PowWorkers in pow.hpp.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/hash.hpp"
#include "crypto/pow.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto::detail {
namespace {

// A worker gives its Argon2id memory back after this long without work.
constexpr auto kKeepMemory = std::chrono::seconds(30);

// Argon2id checks of one search under way at once. A check cannot be
// stopped, so one that turns out not to be needed keeps its core from the
// next search until it ends; past the first few the chance that a check is
// needed (that all smaller ones fail) is small.
constexpr std::size_t kChecksPerSearch = 3;

// The workers that run checks and keep Argon2id memory for them: one more
// than a search runs at once, so that when an answer leaves checks behind
// that nobody needs, the next search still finds a worker for its first.
constexpr unsigned kCheckWorkers = kChecksPerSearch + 1;

// Filter passes of one search waiting or under way beyond which nobody
// filters further: a counter past them matters only if all of them fail,
// and the filtering would take the cores the checks run on.
constexpr std::size_t kPassesAhead = kChecksPerSearch + 1;

// About 64 chunks between two filter passes: enough to keep every worker
// busy, few enough that handing them out costs nothing; with the production
// filter, 65536 counters (a few milliseconds).
std::uint64_t chunk_size(unsigned prefilter_bits) {
  return std::uint64_t{1} << (std::clamp(prefilter_bits, 12u, 22u) - 6);
}

// How many workers may hold Argon2id memory: kCheckWorkers, and together
// no more than a quarter of the machine.
unsigned argon2_slots(unsigned threads, std::size_t memory_bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 1;
  const auto budget = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
  const std::uint64_t slots = budget / std::max<std::size_t>(memory_bytes, 1);
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(slots, 1, std::min(threads, kCheckWorkers)));
}

struct Search {
  Search(ByteView domain_, View<32> slot_, ByteView payload_, const PowParams& params_,
         unsigned threads)
      : domain(domain_.begin(), domain_.end()),
        slot(to_array(slot_)),
        payload(payload_.begin(), payload_.end()),
        params(params_),
        filter(pow_preimage(domain_, slot_, payload_), params_.prefilter_bits),
        chunk(chunk_size(params_.prefilter_bits)),
        slots(argon2_slots(threads, argon2_memory_bytes(params_.argon2))) {}

  static Array<32> to_array(View<32> v) {
    Array<32> a;
    std::copy(v.begin(), v.end(), a.begin());
    return a;
  }

  // The search's own copies: a worker may still be checking a counter after
  // the caller has gone.
  const Bytes domain;
  const Array<32> slot;
  const Bytes payload;
  const PowParams params;
  const PowPrefilter filter;
  const std::uint64_t chunk;
  const unsigned slots;  // workers 0 .. slots-1 may run its Argon2id checks

  // Under Shared::mutex.
  std::uint64_t next_chunk = 0;
  std::uint64_t filtered_chunks = 0;      // chunks 0 .. filtered_chunks-1 are done
  std::set<std::uint64_t> filtered_past;  // chunks done beyond them
  std::set<std::uint64_t> to_check;       // filter passes not yet checked
  std::set<std::uint64_t> checking;       // under way
  std::optional<std::uint64_t> best;      // smallest counter that passed both
  bool ended = false;                     // answered or given up
  std::optional<std::uint64_t> answer;
};

struct Task {
  std::shared_ptr<Search> search;
  bool check;            // an Argon2id check, or else a chunk to filter
  std::uint64_t number;  // the counter to check or the chunk's index
};

}  // namespace

struct PowWorkers::Shared {
  explicit Shared(unsigned n) : threads(n) {}

  const unsigned threads;
  std::mutex mutex;
  std::condition_variable work;                  // workers wait here
  std::condition_variable_any answered;          // callers wait here
  std::deque<std::shared_ptr<Search>> searches;  // not ended, in arrival order
  bool stopping = false;
  std::vector<std::thread> workers;

  std::optional<Task> pick(unsigned worker) {
    for (const auto& s : searches) {
      if (worker < s->slots && !s->to_check.empty() && s->checking.size() < kChecksPerSearch) {
        const std::uint64_t counter = *s->to_check.begin();
        s->to_check.erase(s->to_check.begin());
        s->checking.insert(counter);
        return Task{s, true, counter};
      }
      // Once a counter has passed both, every chunk below it has been
      // handed out: nothing is left to filter.
      if (!s->best && s->to_check.size() + s->checking.size() < kPassesAhead) {
        return Task{s, false, s->next_chunk++};
      }
    }
    return std::nullopt;
  }

  void filtered(Search& s, std::uint64_t chunk, const std::vector<std::uint64_t>& passing) {
    if (s.ended) return;
    for (std::uint64_t c : passing) {
      if (!s.best || c < *s.best) s.to_check.insert(c);
    }
    if (chunk == s.filtered_chunks) {
      ++s.filtered_chunks;
      while (!s.filtered_past.empty() && *s.filtered_past.begin() == s.filtered_chunks) {
        s.filtered_past.erase(s.filtered_past.begin());
        ++s.filtered_chunks;
      }
    } else {
      s.filtered_past.insert(chunk);
    }
    if (!passing.empty()) work.notify_all();
    settle(s);
  }

  void checked(Search& s, std::uint64_t counter, bool passed) {
    s.checking.erase(counter);
    if (s.ended) return;
    work.notify_all();  // room for another check or more filtering
    if (passed && (!s.best || counter < *s.best)) {
      s.best = counter;
      s.to_check.erase(s.to_check.lower_bound(counter), s.to_check.end());
    }
    settle(s);
  }

  // Answers once nothing below the best counter is left: every chunk up to
  // it filtered, every filter pass below it checked and refused.
  void settle(Search& s) {
    if (!s.best) return;
    const std::uint64_t b = *s.best;
    if (s.filtered_chunks * s.chunk <= b) return;
    if (!s.to_check.empty() && *s.to_check.begin() < b) return;
    if (!s.checking.empty() && *s.checking.begin() < b) return;
    s.answer = b;
    end(s);
  }

  void end(Search& s) {
    s.ended = true;
    std::erase_if(searches, [&](const auto& p) { return p.get() == &s; });
    answered.notify_all();
    work.notify_all();  // to the next search
  }

  void run(unsigned index);
};

void PowWorkers::Shared::run(unsigned index) {
  std::unique_ptr<Argon2Memory> memory;
  std::vector<std::uint64_t> passing;
  std::unique_lock lock(mutex);
  while (!stopping) {
    std::optional<Task> task = pick(index);
    if (!task) {
      if (work.wait_for(lock, kKeepMemory) == std::cv_status::timeout && memory) {
        lock.unlock();
        memory.reset();
        lock.lock();
      }
      continue;
    }
    Search& s = *task->search;
    lock.unlock();
    // A worker that runs checks makes its memory as soon as a search
    // starts, before the first filter pass has to wait for it.
    if (index < s.slots) {
      const std::size_t need = argon2_memory_bytes(s.params.argon2);
      if (!memory || memory->size() < need) {
        memory.reset();
        memory = std::make_unique<Argon2Memory>(need);
      }
    }
    if (task->check) {
      Array<8> le;
      ByteWriter(le).u64(task->number);
      const Array<32> password = sha256({s.domain, s.payload, le});
      Array<32> out;
      if (!argon2id_in(*memory, password, s.slot, s.params.argon2, out)) fatal("argon2 hash");
      const bool passed = leading_zero_bits(out) >= s.params.argon2_bits;
      lock.lock();
      checked(s, task->number, passed);
    } else {
      passing.clear();
      s.filter.scan(task->number * s.chunk, s.chunk, passing);
      lock.lock();
      filtered(s, task->number, passing);
    }
  }
}

PowWorkers::PowWorkers(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  shared_ = std::make_shared<Shared>(threads);
  shared_->workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    shared_->workers.emplace_back([shared = shared_, i] { shared->run(i); });
  }
}

PowWorkers::~PowWorkers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    while (!shared_->searches.empty()) shared_->end(*shared_->searches.front());
  }
  shared_->work.notify_all();
  for (auto& t : shared_->workers) t.join();
}

unsigned PowWorkers::threads() const { return shared_->threads; }

std::optional<std::uint64_t> PowWorkers::solve(ByteView domain, View<32> slot, ByteView payload,
                                               const PowParams& params, std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  const std::shared_ptr<Shared> shared = shared_;
  auto search = std::make_shared<Search>(domain, slot, payload, params, shared->threads);
  std::unique_lock lock(shared->mutex);
  if (shared->stopping) return std::nullopt;
  shared->searches.push_back(search);
  shared->work.notify_all();
  if (!shared->answered.wait(lock, stop, [&] { return search->ended; })) shared->end(*search);
  return search->answer;
}

PowWorkers& pow_workers() {
  // Never destroyed: a worker may be finishing a check nobody waits for
  // when the process ends, and the end of the process is what stops it.
  static PowWorkers* const workers = new PowWorkers();
  return *workers;
}

}  // namespace qv::crypto::detail
