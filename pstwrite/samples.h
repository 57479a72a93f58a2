#pragma once
// The two stores `pstgen` writes: a small realistic mailbox for the README's walk-through and
// manual checks, and a large one for the benchmarks. Both are fully deterministic.
#include "pst/error.h"
#include "pstwrite/builder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace pstwrite {

// About 60 items in Inbox, Sent Items, Drafts, Archive\2014, Contacts and Calendar.
pst::Result<void> writeDemoStore(const std::filesystem::path& path, Options options = {});

struct BenchSummary {
    size_t folders = 0, messages = 0, attachments = 0;
    uint64_t attachmentBytes = 0;
};
// What the benchmark mails look like. Basic: one recipient or two, plain and HTML bodies, an
// unencrypted Unicode store unless `Options` says otherwise; the figures of earlier runs were
// taken on it. Realistic: the mix of the mail Outlook stores, as the sample stores show it: most
// bodies only as compressed RTF (a third of them encapsulating HTML, a quarter plain text, the
// rest native RTF) beside a plain text or alone, a few plain-only or HTML-only; recipient lists
// from one to a few hundred. The encryption and the format are the `Options`' (Outlook writes
// permute-encrypted Unicode stores by default; the ANSI form stores its strings in windows-1252).
enum class BenchProfile { Basic, Realistic };

// `messages` mails over a few dozen folders; `progress` is called now and then with the count done.
pst::Result<BenchSummary> writeBenchStore(const std::filesystem::path& path, size_t messages,
                                          Options options = {},
                                          const std::function<void(size_t)>& progress = {},
                                          BenchProfile profile = BenchProfile::Basic);

// `items` mails in Inbox, each addressed to `recipients` generated people (To and Cc by turns):
// the reader's and the writer's bounds on huge recipient tables are measured and tested on it.
pst::Result<void> writeCrowdStore(const std::filesystem::path& path, size_t items, size_t recipients,
                                  Options options = {});

// 100 ns ticks since 1601 for a UTC calendar time; the stores use fixed dates, never the clock.
uint64_t fileTime(int year, int month, int day, int hour, int minute, int second = 0);

} // namespace pstwrite
