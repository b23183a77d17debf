// Test helpers of the context server's tests: bundles built from scripted patches, and an
// object reader answering from a table.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/bundle_testing.h"
#include "internal/analysisbundle/open.h"
#include "internal/analysiscontext/service.h"

namespace tamberlow::analysiscontext::testutil {

// Answers ReadFile from a table keyed by "revision:path" and Search from one keyed by
// "revision:query"; a missing entry is "path is not a file at the pinned revision" or no
// match. `onRead` runs first on every call (a test may block there).
class FakeReader : public ObjectReader {
 public:
  base::Expected<FileText> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                    const std::string& path) const override {
    ++reads;
    if (onRead) {
      if (auto s = onRead(ctx); !s) return base::fail(s.error());
    }
    auto it = files.find(revision + ":" + path);
    if (it == files.end()) return base::fail("path is not a file at the pinned revision");
    return it->second;
  }
  base::Expected<std::vector<SearchMatch>> Search(const base::Context& ctx,
                                                  const domain::Revision& revision,
                                                  const std::string& query) const override {
    ++searches;
    if (onRead) {
      if (auto s = onRead(ctx); !s) return base::fail(s.error());
    }
    auto it = matches.find(revision + ":" + query);
    if (it == matches.end()) return std::vector<SearchMatch>{};
    return it->second;
  }

  std::map<std::string, FileText> files;
  std::map<std::string, std::vector<SearchMatch>> matches;
  std::function<base::Status(const base::Context&)> onRead;
  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> searches{0};
};

// A finished bundle in a temporary data folder whose changed files are "file<n>.txt" with the
// given patches, and its opened form.
struct BuiltBundle {
  explicit BuiltBundle(std::vector<std::string> patches,
                       analysisbundle::Limits limits = analysisbundle::Limits{}) {
    std::vector<domain::ChangedFile> files;
    for (size_t i = 0; i < patches.size(); ++i) {
      std::string path = "file" + std::to_string(i + 1) + ".txt";
      fx.source->answers[path].Patch = patches[i];
      files.push_back(analysisbundle::testutil::changed(path, "modified"));
    }
    analysisbundle::BuildInput in = analysisbundle::testutil::sampleInput(files);
    in.Limits = limits;
    auto built = fx.builder.Build(base::Context::background(), in);
    if (!built) throw std::runtime_error(built.error().text());
    lease = *built;
    auto opened = analysisbundle::Open(fx.data.path(), lease->Path(), lease->Digest());
    if (!opened) throw std::runtime_error(opened.error().text());
    bundle.emplace(std::move(*opened));
  }

  // A fresh service over the bundle and the reader.
  std::shared_ptr<Service> service(std::shared_ptr<const ObjectReader> reader = nullptr) const {
    if (!reader) reader = std::make_shared<FakeReader>();
    return std::make_shared<Service>(*bundle, std::move(reader));
  }

  analysisbundle::testutil::Fixture fx;
  std::shared_ptr<analysisbundle::Lease> lease;
  std::optional<analysisbundle::Bundle> bundle;
};

inline analysisbundle::Limits limitsWith(int64_t pageBytes, int64_t fileRangeLines,
                                         int64_t maxCalls, int64_t maxServedBytes) {
  return analysisbundle::Limits{.PageBytes = pageBytes,
                                .FileRangeLines = fileRangeLines,
                                .MaxCalls = maxCalls,
                                .MaxServedBytes = maxServedBytes};
}

}  // namespace tamberlow::analysiscontext::testutil
