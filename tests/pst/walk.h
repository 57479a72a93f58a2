/*
 * Walks the folder tree depth first and gathers counts in one WalkStats that both recursive
 * lambdas share. For each folder, walk lists the contents, opens each listed message and hands it
 * to readMessage, which drains attachment data and calls itself for embedded messages. A failed
 * read becomes a line in failures and costs only that object or branch, so callers must check
 * failures as well as the counts.
 */
#pragma once
// Reads everything a store holds through the public API, the way a converter would: every
// folder from the top down, every message, recipient, attachment byte and embedded message.
// Shared by the corpus test, the damage tests, the fuzz target and the benchmark.
#include "pst/store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pst::testing {

struct WalkStats {
    struct Folder {
        std::string path; // names joined with '\', "" for the top
        uint32_t contentCount = 0;
        size_t items = 0; // contents() size
    };
    std::vector<Folder> folders;
    // messages counts only those opened from a folder's contents; embedded ones are counted apart,
    // but their properties and attachments go into the same totals.
    size_t messages = 0, attachments = 0, embedded = 0, properties = 0;
    uint64_t attachmentBytes = 0;
    std::vector<std::string> failures; // what could not be read, with the error
};

inline WalkStats readEverything(Store& store, size_t maxFolders = 100000) {
    WalkStats st;
    auto fail = [&](const std::string& what, const Error& e) {
        st.failures.push_back(what + ": " + e.describe());
    };
    // One buffer serves every nesting level: an attachment's data is drained before its embedded
    // message is opened, so no two reads need it at once.
    std::vector<uint8_t> buf(64 * 1024);
    std::function<void(const Message&, int)> readMessage = [&](const Message& m, int depth) {
        st.properties += m.props.size();
        for (const auto& r : m.recipients)
            st.properties += r.size();
        for (const auto& a : m.attachments) {
            ++st.attachments;
            st.properties += a.props.size();
            if (a.openData) {
                auto s = a.openData();
                if (!s) {
                    fail("attachment data", s.error());
                } else {
                    // A read of zero bytes marks the end; bytes counted before a failing read stay
                    // in the total.
                    for (;;) {
                        auto n = (*s)->read(buf);
                        if (!n) {
                            fail("attachment read", n.error());
                            break;
                        }
                        if (*n == 0)
                            break;
                        st.attachmentBytes += *n;
                    }
                }
            }
            if (a.openEmbedded) {
                auto e = a.openEmbedded();
                if (!e) {
                    fail("embedded message", e.error());
                } else {
                    ++st.embedded;
                    readMessage(*e, depth + 1);
                }
            }
        }
    };
    (void)store.displayName();
    (void)store.codePage();
    auto root = store.rootFolder();
    if (!root) {
        fail("root folder", root.error());
        return st;
    }
    std::function<void(const FolderInfo&, const std::string&)> walk = [&](const FolderInfo& f,
                                                                          const std::string& path) {
        // Compares against folders already recorded, so with maxFolders 1 the top is read in full
        // and its children return at once.
        if (st.folders.size() >= maxFolders)
            return;
        WalkStats::Folder out{path, f.contentCount, 0};
        auto items = store.contents(f.nid);
        if (!items) {
            fail("contents of " + path, items.error());
        } else {
            out.items = items->size();
            for (uint32_t nid : *items) {
                auto m = store.message(nid);
                if (!m) {
                    fail("message", m.error());
                    continue;
                }
                ++st.messages;
                readMessage(*m, 0);
            }
        }
        // Recorded even when its contents failed, with items 0, and before the descent, so a
        // parent precedes its children in folders.
        st.folders.push_back(out);
        auto kids = store.subfolders(f.nid);
        if (!kids) {
            fail("subfolders of " + path, kids.error());
            return;
        }
        for (const auto& k : *kids)
            walk(k, path.empty() ? k.name : path + "\\" + k.name);
    };
    walk(*root, "");
    return st;
}

} // namespace pst::testing
