// The messaging layer in one file, over 700 lines because its parts are each small and share the
// node and table helpers at its top: opening a store, folders and their tables, messages with
// their recipients and attachments, the name-to-id map, and the sampling of the code page.
#include "pst/store.h"

#include "pst/bytes.h"
#include "pst/cursor.h"
#include "pst/layout.h"
#include "pst/ltp.h"
#include "pst/ndb.h"
#include "pst/text/codepage.h"
#include "pst/text/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace pst {
namespace {

using ndb::Ndb;
using ndb::NodeRef;
using NameMap = std::map<uint16_t, NamedProp>;

constexpr uint32_t NID_MESSAGE_STORE = 0x21;
constexpr uint32_t NID_NAME_TO_ID_MAP = 0x61;
constexpr uint32_t NID_ROOT_FOLDER = 0x122;
constexpr uint32_t NID_RECIPIENT_TABLE = 0x692;
constexpr uint32_t NID_ATTACHMENT_TABLE = 0x671;
constexpr uint32_t NID_TYPE_HIERARCHY_TABLE = 0x0D;
constexpr uint32_t NID_TYPE_CONTENTS_TABLE = 0x0E;
constexpr uint32_t NID_TYPE_ASSOC_MESSAGE = 0x08;
constexpr uint32_t NID_TYPE_NORMAL_FOLDER = 0x02;
constexpr uint32_t NID_TYPE_NORMAL_MESSAGE = 0x04;
constexpr int kMaxFolderDepth = 1024;
// The sample the store's code page is learnt from: enough items to outvote a few odd ones, few
// enough that opening a store stays a matter of milliseconds.
constexpr size_t kSampleFolders = 64;
constexpr int kSamplePerFolder = 4;
constexpr int kSampleItems = 48;
constexpr int64_t ATTACH_EMBEDDED_MSG = 5;

void warnOf(const Ndb& ndb, Error e, uint32_t nid) {
    if (e.nid == 0)
        e.nid = nid;
    ndb.warn(e);
}

// Streams a node's data tree one block at a time.
class NodeStream final : public ByteStream {
public:
    NodeStream(std::shared_ptr<Ndb> ndb, ndb::DataTree tree) : ndb_(std::move(ndb)), tree_(std::move(tree)) {}
    Result<size_t> read(std::span<uint8_t> out) override {
        if (failed_)
            return std::unexpected(*failed_);
        size_t done = 0;
        while (done < out.size() && produced_ < tree_.size) {
            if (!block_ || pos_ == block_->size()) {
                // What was read before a failure is handed out first; the next read fails.
                if (next_ >= tree_.bids.size()) {
                    failed_ = Error{ErrorCode::Corrupt, "stream ends before its size"};
                    if (done > 0)
                        return done;
                    return std::unexpected(*failed_);
                }
                auto b = ndb_->block(tree_.bids[next_++], Ndb::Keep::No);
                if (!b) {
                    failed_ = b.error();
                    if (done > 0)
                        return done;
                    return std::unexpected(*failed_);
                }
                block_ = *b;
                pos_ = 0;
                continue;
            }
            size_t n = std::min({out.size() - done, block_->size() - pos_, size_t(tree_.size - produced_)});
            std::memcpy(out.data() + done, block_->data() + pos_, n);
            pos_ += n;
            done += n;
            produced_ += n;
        }
        return done;
    }
    uint64_t size() const override { return tree_.size; }

private:
    std::shared_ptr<Ndb> ndb_;
    ndb::DataTree tree_;
    ndb::BlockData block_;
    size_t next_ = 0, pos_ = 0;
    uint64_t produced_ = 0;
    std::optional<Error> failed_;
};

void put(PropertyBag& bag, const NameMap& names, uint16_t id, uint16_t type, PropValue v) {
    if (id >= 0x8000) {
        if (auto it = names.find(id); it != names.end()) {
            bag.setNamed(it->second, std::move(v));
            return;
        }
    }
    bag.set(makeTag(id, type), std::move(v));
}

PropertyBag bagOf(const Ndb& ndb, const ltp::PropertyContext& pc, const NameMap& names, uint16_t skipId) {
    PropertyBag bag;
    bag.reserve(pc.records().size());
    for (const auto& r : pc.records()) {
        if (r.id == skipId)
            continue;
        auto v = pc.value(r);
        if (!v) {
            warnOf(ndb, v.error(), pc.heap().node().nid);
            continue;
        }
        put(bag, names, r.id, r.type, std::move(*v));
    }
    return bag;
}

PropertyBag bagOfRow(std::vector<std::pair<uint32_t, PropValue>>&& row, const NameMap& names) {
    PropertyBag bag;
    bag.reserve(row.size());
    for (auto& [tag, v] : row) {
        if (tagId(tag) == tag::LtpRowId || tagId(tag) == tag::LtpRowVer)
            continue;
        put(bag, names, tagId(tag), tagType(tag), std::move(v));
    }
    return bag;
}

// Whether the message or anything in it has named properties, or ids in their range that no
// name was found for.
bool hasNamed(const PropertyBag& bag) {
    return !bag.named().empty() || (!bag.tagged().empty() && bag.tagged().rbegin()->first >= 0x8000);
}
bool hasNamed(const Message& m) {
    if (hasNamed(m.props))
        return true;
    for (const PropertyBag& r : m.recipients)
        if (hasNamed(r))
            return true;
    for (const Attachment& a : m.attachments)
        if (hasNamed(a.props))
            return true;
    return false;
}

// The name-to-id map as read from the file.
struct NamesRead {
    NameMap map;
    // Read with damage: a named property of any item may have lost its name or taken another's.
    bool damaged = false;
    std::vector<Error> warnings; // what reading it met, each marked shared
};

// Embedded messages one top-level message may open in all: a file can point many attachments at
// one embedded message at every level, so the depth cap alone does not bound the work.
constexpr int kMaxEmbeddedPerMessage = 4096;

struct Reader {
    std::shared_ptr<Ndb> ndb;
    std::shared_ptr<const NameMap> names;
    bool namesDamaged = false;
    std::shared_ptr<int> embeddedBudget = std::make_shared<int>(kMaxEmbeddedPerMessage);

    Result<Message> message(const NodeRef& node, int depth, std::vector<uint64_t> chain) const;
    void attachment(const NodeRef& msg, uint32_t rowId, PropertyBag rowBag, Message& out, int depth,
                    const std::vector<uint64_t>& chain) const;
};

Result<Message> Reader::message(const NodeRef& node, int depth, std::vector<uint64_t> chain) const {
    if (depth > Store::kMaxEmbeddingDepth) {
        return std::unexpected(Error{ErrorCode::Limit, "embedded messages nested too deeply", node.nid});
    }
    for (uint64_t b : chain) {
        if (b == node.bidData) {
            return std::unexpected(
                Error{ErrorCode::Corrupt, "embedded message contains itself", node.nid, b});
        }
    }
    chain.push_back(node.bidData);
    auto pc = ltp::PropertyContext::open(*ndb, node);
    if (!pc)
        return std::unexpected(pc.error());
    Message m;
    m.props = bagOf(*ndb, *pc, *names, 0xFFFF);

    if (auto sub = ndb->subnode(node.bidSub, NID_RECIPIENT_TABLE); sub) {
        // A huge table holds its rows' values in a huge heap: only the blocks of the rows kept
        // are read, so the cap bounds memory as well as the message.
        constexpr uint64_t kWholeRecipientHeap = 1u << 20;
        if (auto t = ltp::Table::open(
                *ndb, *sub, {.maxRows = Store::kMaxRecipients, .wholeHeapUpTo = kWholeRecipientHeap});
            t) {
            for (size_t i = 0; i < t->rowCount(); ++i) {
                auto row = t->row(i);
                if (!row) {
                    warnOf(*ndb, row.error(), node.nid);
                    continue;
                }
                m.recipients.push_back(bagOfRow(std::move(*row), *names));
            }
            if (t->rowCount() < t->storedRowCount()) {
                // Lost to the item, not a note on its form: the recipients left out were stored.
                warnOf(*ndb,
                       Error{ErrorCode::Corrupt, "recipient table of " + std::to_string(t->storedRowCount()) +
                                                     " rows: only the first " +
                                                     std::to_string(Store::kMaxRecipients) + " kept"},
                       node.nid);
            }
        } else {
            warnOf(*ndb, t.error(), node.nid);
        }
    } else if (sub.error().code != ErrorCode::NotFound) {
        warnOf(*ndb, sub.error(), node.nid);
    }

    if (auto sub = ndb->subnode(node.bidSub, NID_ATTACHMENT_TABLE); sub) {
        if (auto t = ltp::Table::open(*ndb, *sub); t) {
            auto ids = t->rowIds();
            for (size_t i = 0; i < ids.size(); ++i) {
                PropertyBag rowBag;
                if (auto row = t->row(i); row)
                    rowBag = bagOfRow(std::move(*row), *names);
                attachment(node, ids[i], std::move(rowBag), m, depth, chain);
            }
        } else {
            warnOf(*ndb, t.error(), node.nid);
        }
    } else if (sub.error().code != ErrorCode::NotFound) {
        warnOf(*ndb, sub.error(), node.nid);
    }
    // The map's damage was the store's, told once; what it costs this message is its own.
    if (namesDamaged && hasNamed(m))
        warnOf(*ndb, Error{ErrorCode::Corrupt, "named properties read through a damaged name-to-id map"}, node.nid);
    return m;
}

void Reader::attachment(const NodeRef& msg, uint32_t rowId, PropertyBag rowBag, Message& out, int depth,
                        const std::vector<uint64_t>& chain) const {
    Attachment a;
    auto failWith = [&](Error e) {
        if (e.nid == 0)
            e.nid = rowId;
        warnOf(*ndb, e, msg.nid);
        a.props = std::move(rowBag);
        a.props.erase(tag::AttachDataBinary);
        a.openData = [e]() -> Result<std::unique_ptr<ByteStream>> { return std::unexpected(e); };
        out.attachments.push_back(std::move(a));
    };
    auto sub = ndb->subnode(msg.bidSub, rowId);
    if (!sub)
        return failWith(sub.error());
    auto pc = ltp::PropertyContext::open(*ndb, *sub);
    if (!pc)
        return failWith(pc.error());
    a.props = bagOf(*ndb, *pc, *names, tag::AttachDataBinary);

    const ltp::PcRecord* data = pc->find(tag::AttachDataBinary);
    if (data && data->type == PT_BINARY) {
        auto loc = pc->locate(*data);
        if (!loc) {
            warnOf(*ndb, loc.error(), sub->nid);
            a.openData = [e = loc.error()]() -> Result<std::unique_ptr<ByteStream>> {
                return std::unexpected(e);
            };
        } else if (loc->kind == ltp::ValueLocation::Subnode) {
            a.dataSize = loc->size;
            a.openData = [n = ndb, ref = loc->subnode]() -> Result<std::unique_ptr<ByteStream>> {
                auto tree = n->dataTreeSalvaged(ref.bidData);
                if (!tree)
                    return std::unexpected(tree.error());
                return std::make_unique<NodeStream>(n, std::move(*tree));
            };
        } else {
            a.dataSize = loc->inlineBytes.size();
            a.openData = [bytes = loc->inlineBytes]() -> Result<std::unique_ptr<ByteStream>> {
                return memoryStream(bytes);
            };
        }
    } else if (data && data->type == PT_OBJECT) {
        auto loc = pc->locate(*data);
        std::optional<layout::ObjectValue> obj;
        if (loc && loc->kind == ltp::ValueLocation::HeapItem)
            obj = layout::loadAt<layout::ObjectValue>(loc->inlineBytes, 0);
        if (!obj) {
            Error e = loc ? Error{ErrorCode::Corrupt, "attachment object reference unreadable", sub->nid}
                          : loc.error();
            warnOf(*ndb, e, sub->nid);
            a.openEmbedded = [e]() -> Result<Message> { return std::unexpected(e); };
        } else {
            const NodeRef owner = *sub;
            const uint32_t objNid = obj->nid;
            a.dataSize = obj->ulSize;
            if (a.props.integer(tag::AttachMethod).value_or(0) == ATTACH_EMBEDDED_MSG) {
                a.openEmbedded = [r = *this, owner, objNid, depth, chain]() -> Result<Message> {
                    if (*r.embeddedBudget <= 0) {
                        return std::unexpected(Error{ErrorCode::Limit, "too many embedded messages", objNid});
                    }
                    --*r.embeddedBudget;
                    auto node = r.ndb->subnode(owner.bidSub, objNid);
                    if (!node)
                        return std::unexpected(node.error());
                    auto m = r.message(*node, depth + 1, chain);
                    if (m)
                        m->nid = 0;
                    return m;
                };
            } else {
                // OLE storage and other objects: the raw stream of the object's node.
                a.openData = [n = ndb, owner, objNid]() -> Result<std::unique_ptr<ByteStream>> {
                    auto node = n->subnode(owner.bidSub, objNid);
                    if (!node)
                        return std::unexpected(node.error());
                    auto tree = n->dataTreeSalvaged(node->bidData);
                    if (!tree)
                        return std::unexpected(tree.error());
                    return std::make_unique<NodeStream>(n, std::move(*tree));
                };
            }
        }
    }
    out.attachments.push_back(std::move(a));
}

} // namespace

// The name-to-id map of a file, read once, by whichever of its readers first needs it, for all.
struct NamesOfFile {
    std::mutex lock;
    std::shared_ptr<const NamesRead> read;
};

struct Store::Impl {
    std::shared_ptr<Ndb> ndb;
    std::shared_ptr<NamesOfFile> namesOfFile = std::make_shared<NamesOfFile>();
    std::shared_ptr<const NamesRead> names;          // this reader's hold on it, once taken
    std::map<uint32_t, uint32_t> parentOf;           // folders as met walking down from the root
    std::optional<std::optional<uint32_t>> codePage; // set or learnt; empty until asked for

    const NamesRead& nameMap();
    std::optional<uint32_t> storeCodePage();
    std::optional<uint32_t> learnCodePage();
    std::string text(const PropValue& v) {
        if (v.type != PT_UNICODE && v.type != PT_STRING8)
            return {};
        const std::optional<uint32_t> cp = storeCodePage();
        return text::StringDecoder(cp ? std::vector<uint32_t>{*cp, 1252} : std::vector<uint32_t>{1252})(v);
    }
    Result<FolderInfo> folder(uint32_t nid);
    uint32_t contentRows(uint32_t folderNid, bool& ok);
    Result<std::optional<ltp::Table>> folderTable(uint32_t folderNid, uint32_t type);

    // Top-level nodes of one type by their parent folder, from one walk of the node B-tree.
    struct NodeIndex {
        std::map<uint32_t, std::vector<uint32_t>> messagesOf, foldersOf;
        std::vector<uint32_t> messages;
    };
    std::optional<Result<NodeIndex>> index;
    std::set<std::pair<uint32_t, bool>> replacedTables; // warned of once each
    const Result<NodeIndex>& nodeIndex();
    // A folder table that cannot be read, replaced by the nodes that name the folder as parent.
    Result<std::vector<uint32_t>> childrenInstead(uint32_t folderNid, const Error& why, bool folders);
};

const Result<Store::Impl::NodeIndex>& Store::Impl::nodeIndex() {
    if (index)
        return *index;
    NodeIndex built;
    auto walked = ndb->forEachNode([&](const ndb::NodeEntry& e) {
        if (ndb::nidType(e.nid) == NID_TYPE_NORMAL_MESSAGE) {
            built.messagesOf[e.nidParent].push_back(e.nid);
            built.messages.push_back(e.nid);
        } else if (ndb::nidType(e.nid) == NID_TYPE_NORMAL_FOLDER && e.nid != e.nidParent) {
            built.foldersOf[e.nidParent].push_back(e.nid);
        }
    });
    if (walked)
        index = std::move(built);
    else
        index = std::unexpected(walked.error());
    return *index;
}

Result<std::vector<uint32_t>> Store::Impl::childrenInstead(uint32_t folderNid, const Error& why, bool folders) {
    // Not found is a folder without a table; an I/O error may pass. Only damage is worked round.
    if (why.code != ErrorCode::Corrupt)
        return std::unexpected(why);
    const Result<NodeIndex>& idx = nodeIndex();
    if (!idx)
        return std::unexpected(why);
    const auto& byParent = folders ? idx->foldersOf : idx->messagesOf;
    std::vector<uint32_t> out;
    if (auto it = byParent.find(folderNid); it != byParent.end())
        out = it->second;
    if (!replacedTables.emplace(folderNid, folders).second)
        return out;
    Error note = why;
    if (note.nid == 0)
        note.nid = folderNid;
    note.message = std::string(folders ? "hierarchy" : "contents") + " table of folder " + hex(folderNid) +
                   " unreadable (" + why.message + "); " + std::to_string(out.size()) +
                   (folders ? " subfolders" : " items") + " found through the node b-tree instead";
    ndb->warn(note);
    return out;
}

// The map as one reader read it. Its verdict and its warnings are the same whichever reader of the
// file read it and whatever that reader had read before, so every item is told the same.
NamesRead readNames(Ndb& ndb) {
    NamesRead names;
    const Ndb::Recording recording(ndb, names.warnings);
    // Damage of the map is what its own reads meet: its node missing or named by a leaf entry no
    // checksum vouches for, a block of it that fails its checks, a value that cannot be read.
    // A b-tree page that fails its checksum on the way, and the notice that a b-tree is read
    // through the file scan, are the store's: what they lead to is checked where it arrives.
    auto lost = [&](const Error& e) {
        names.damaged = true;
        ndb.warn(e);
    };
    bool entrySuspect = false;
    auto node = ndb.node(NID_NAME_TO_ID_MAP, entrySuspect);
    if (!node) {
        // Every store has one; without it no named property keeps its name.
        names.damaged = true;
        if (node.error().code != ErrorCode::NotFound)
            ndb.warn(node.error());
        return names;
    }
    names.damaged = entrySuspect;
    auto pc = ltp::PropertyContext::open(ndb, *node);
    if (!pc) {
        lost(pc.error());
        return names;
    }
    auto stream = [&](uint16_t id) -> Bytes {
        const ltp::PcRecord* r = pc->find(id);
        if (!r)
            return {};
        auto v = pc->value(*r);
        if (!v) {
            lost(v.error());
            return {};
        }
        return Bytes(v->data.begin(), v->data.end());
    };
    const Bytes guids = stream(tag::NameidStreamGuid);
    const Bytes entries = stream(tag::NameidStreamEntry);
    const Bytes strings = stream(tag::NameidStreamString);
    for (size_t off = 0; off + sizeof(layout::NAMEID) <= entries.size(); off += sizeof(layout::NAMEID)) {
        auto e = *layout::loadAt<layout::NAMEID>(entries, off);
        NamedProp np;
        const unsigned wGuid = e.wGuidAndN >> 1;
        if (wGuid == 1) {
            np.guid = PS_MAPI;
        } else if (wGuid == 2) {
            np.guid = PS_PUBLIC_STRINGS;
        } else if (wGuid >= 3) {
            auto guid = Cursor(guids, size_t(wGuid - 3) * 16).bytes(16);
            if (guid.size() != 16)
                continue;
            std::copy(guid.begin(), guid.end(), np.guid.bytes.begin());
        }
        if (e.wGuidAndN & 1) {
            Cursor s(strings, e.dwPropertyID);
            const uint32_t len = s.u32();
            Cursor units(s.bytes(len));
            if (!s.ok())
                continue;
            std::u16string name(len / 2, u'\0');
            for (auto& unit : name)
                unit = char16_t(units.u16());
            np.key = std::move(name);
        } else {
            np.key = e.dwPropertyID;
        }
        names.map.emplace(uint16_t(0x8000 + e.wPropIdx), std::move(np));
    }
    return names;
}

const NamesRead& Store::Impl::nameMap() {
    if (names)
        return *names;
    const std::lock_guard hold(namesOfFile->lock);
    if (!namesOfFile->read) {
        NamesRead read = readNames(*ndb);
        for (const Error& w : read.warnings)
            read.damaged = read.damaged || !w.shared;
        // What was read serves every object of the file.
        for (Error& w : read.warnings)
            w.shared = true;
        namesOfFile->read = std::make_shared<const NamesRead>(std::move(read));
    }
    names = namesOfFile->read;
    // Told by each reader, with the first message it reads: the store's log then says the same
    // whichever reader read the map first.
    for (const Error& w : names->warnings)
        ndb->warn(w);
    return *names;
}

std::optional<uint32_t> Store::Impl::storeCodePage() {
    if (!codePage)
        codePage = learnCodePage();
    return *codePage;
}

// Folder and store names carry no code page. What the store says of itself wins; else the code
// page most of a bounded sample of items name (a few per folder, breadth first from the root,
// so a store is not read through before its first folder is listed); else its locale's.
std::optional<uint32_t> Store::Impl::learnCodePage() {
    if (ndb->format() != Format::Ansi)
        return std::nullopt;
    std::optional<uint32_t> localePage;
    {
        // The store object serves every item, so its damage is the store's; the sampled items below
        // are read as themselves.
        const Ndb::SharedReads shared(*ndb);
        if (auto node = ndb->node(NID_MESSAGE_STORE)) {
            if (auto pc = ltp::PropertyContext::open(*ndb, *node)) {
                auto integer = [&](uint16_t id) -> std::optional<uint32_t> {
                    const auto* r = pc->find(id);
                    if (!r || r->type != PT_LONG || r->hnid == 0)
                        return std::nullopt;
                    return r->hnid;
                };
                if (auto cp = integer(tag::MessageCodepage); cp && text::isTextCodePage(*cp))
                    return cp;
                if (auto cp = integer(tag::InternetCodepage))
                    if (auto ansi = text::ansiCodePageOf(*cp))
                        return ansi;
                for (uint16_t id : {tag::LocaleId, tag::MessageLocaleId, tag::SortLocaleId}) {
                    if (auto lcid = integer(id); lcid && !localePage)
                        localePage = text::ansiCodePageOfLocale(*lcid);
                }
            }
        }
    }
    const Ndb::QuietReads quiet(*ndb);
    std::map<uint32_t, int> votes;
    std::vector<uint32_t> order; // first seen first, to break ties the same way every time
    std::vector<uint32_t> queue{NID_ROOT_FOLDER};
    std::set<uint32_t> seen{NID_ROOT_FOLDER};
    int sampled = 0;
    for (size_t next = 0; next < queue.size() && next < kSampleFolders && sampled < kSampleItems; ++next) {
        const uint32_t folderNid = queue[next];
        if (auto h = folderTable(folderNid, NID_TYPE_HIERARCHY_TABLE); h && *h) {
            for (uint32_t child : (*h)->rowIds())
                if (seen.insert(child).second)
                    queue.push_back(child);
        }
        auto c = folderTable(folderNid, NID_TYPE_CONTENTS_TABLE);
        if (!c || !*c)
            continue;
        int fromFolder = 0;
        for (uint32_t id : (*c)->rowIds()) {
            if (fromFolder == kSamplePerFolder || sampled == kSampleItems)
                break;
            if (ndb::nidType(id) == NID_TYPE_ASSOC_MESSAGE)
                continue;
            auto node = ndb->node(id);
            if (!node)
                continue;
            auto pc = ltp::PropertyContext::open(*ndb, *node);
            if (!pc)
                continue;
            ++fromFolder;
            ++sampled;
            PropertyBag codes;
            for (uint16_t p :
                 {tag::MessageCodepage, tag::InternetCodepage, tag::MessageLocaleId, tag::LocaleId})
                if (const auto* r = pc->find(p); r && r->type == PT_LONG)
                    codes.set(makeTag(p, PT_LONG), PropValue::i32(int32_t(r->hnid)));
            if (auto cp = text::itemCodePage(codes)) {
                if (votes[*cp]++ == 0)
                    order.push_back(*cp);
            }
        }
    }
    std::optional<uint32_t> best;
    for (uint32_t cp : order)
        if (!best || votes[cp] > votes[*best])
            best = cp;
    return best ? best : localePage;
}

Result<std::optional<ltp::Table>> Store::Impl::folderTable(uint32_t folderNid, uint32_t type) {
    auto node = ndb->node((folderNid & ~0x1Fu) | type);
    if (!node) {
        // Folders without a table are common (OST search roots, folders never opened).
        if (node.error().code == ErrorCode::NotFound)
            return std::nullopt;
        return std::unexpected(node.error());
    }
    auto table = ltp::Table::open(*ndb, *node);
    if (!table)
        return std::unexpected(table.error());
    return std::optional<ltp::Table>(std::move(*table));
}

uint32_t Store::Impl::contentRows(uint32_t folderNid, bool& ok) {
    auto table = folderTable(folderNid, NID_TYPE_CONTENTS_TABLE);
    ok = table.has_value();
    if (!table) {
        warnOf(*ndb, table.error(), folderNid);
        return 0;
    }
    uint32_t n = 0;
    if (*table) {
        for (uint32_t id : (*table)->rowIds())
            if (ndb::nidType(id) != NID_TYPE_ASSOC_MESSAGE)
                ++n;
    }
    return n;
}

Result<FolderInfo> Store::Impl::folder(uint32_t nid) {
    auto node = ndb->node(nid);
    if (!node)
        return std::unexpected(node.error());
    auto pc = ltp::PropertyContext::open(*ndb, *node);
    if (!pc)
        return std::unexpected(pc.error());
    FolderInfo f;
    f.nid = nid;
    uint32_t storedCount = 0;
    for (const auto& r : pc->records()) {
        if (r.id != tag::DisplayName && r.id != tag::ContentCount && r.id != tag::Subfolders &&
            r.id != tag::ContainerClass)
            continue;
        auto v = pc->value(r);
        if (!v) {
            warnOf(*ndb, v.error(), nid);
            continue;
        }
        if (r.id == tag::DisplayName)
            f.name = text(*v);
        else if (r.id == tag::ContainerClass)
            f.containerClass = text(*v);
        else if (r.id == tag::ContentCount)
            storedCount = uint32_t(v->asInteger().value_or(0));
        else
            f.hasSubfolders = v->asBool().value_or(false);
    }
    bool ok = false;
    uint32_t rows = contentRows(nid, ok);
    f.contentCount = ok ? rows : storedCount;
    return f;
}

Store::Store(std::shared_ptr<ndb::Ndb> ndb) : impl_(std::make_unique<Impl>()) {
    impl_->ndb = std::move(ndb);
}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path, WarningSink warn) {
    auto src = io::openFile(path);
    if (!src)
        return std::unexpected(src.error());
    auto ndb = Ndb::open(std::move(*src), std::move(warn));
    if (!ndb)
        return std::unexpected(ndb.error());
    return std::unique_ptr<Store>(new Store(std::move(*ndb)));
}

Result<std::unique_ptr<Store>> Store::openMemory(std::span<const uint8_t> bytes, WarningSink warn) {
    auto ndb = Ndb::open(io::memorySource(bytes), std::move(warn));
    if (!ndb)
        return std::unexpected(ndb.error());
    return std::unique_ptr<Store>(new Store(std::move(*ndb)));
}

Result<std::unique_ptr<Store>> Store::openAnother(WarningSink warn) const {
    auto ndb = impl_->ndb->another(std::move(warn));
    if (!ndb)
        return std::unexpected(ndb.error());
    auto store = std::unique_ptr<Store>(new Store(std::move(*ndb)));
    store->impl_->codePage = impl_->codePage;       // set or learnt once per file
    store->impl_->namesOfFile = impl_->namesOfFile; // read once per file, when first needed
    return store;
}

Format Store::format() const {
    return impl_->ndb->format();
}
Encryption Store::encryption() const {
    return impl_->ndb->encryption();
}
uint64_t Store::fileSize() const {
    return impl_->ndb->fileSize();
}
std::optional<uint32_t> Store::codePage() {
    return impl_->storeCodePage();
}
void Store::setCodePage(uint32_t codePage) {
    impl_->codePage = std::optional<uint32_t>(codePage);
}

std::string Store::displayName() {
    auto node = impl_->ndb->node(NID_MESSAGE_STORE);
    if (!node)
        return {};
    auto pc = ltp::PropertyContext::open(*impl_->ndb, *node);
    if (!pc)
        return {};
    const auto* r = pc->find(tag::DisplayName);
    if (!r)
        return {};
    auto v = pc->value(*r);
    return v ? impl_->text(*v) : std::string();
}

Result<FolderInfo> Store::folder(uint32_t nid) {
    return impl_->folder(nid);
}

Result<FolderInfo> Store::rootFolder() {
    Ndb& ndb = *impl_->ndb;
    Error why{ErrorCode::NotFound, "store names no top of personal folders", NID_MESSAGE_STORE};
    if (auto node = ndb.node(NID_MESSAGE_STORE); node) {
        if (auto pc = ltp::PropertyContext::open(ndb, *node); pc) {
            if (const auto* r = pc->find(tag::IpmSubTreeEntryId)) {
                auto v = pc->value(*r);
                if (v && v->data.size() >= 24) {
                    const uint32_t nid = Cursor(v->data, 20).u32();
                    auto f = impl_->folder(nid);
                    if (f) {
                        impl_->parentOf[nid] = 0;
                        return f;
                    }
                    why = f.error();
                    // The top's own properties are damaged, but it needs no name (the store's
                    // names it) and its tables may be sound: it is kept, so that one damaged
                    // block does not cost every folder below it.
                    if (ndb.node(nid)) {
                        ndb.warn(why);
                        FolderInfo top;
                        top.nid = nid;
                        top.hasSubfolders = true;
                        bool listed = false;
                        top.contentCount = impl_->contentRows(nid, listed);
                        impl_->parentOf[nid] = 0;
                        return top;
                    }
                } else if (!v) {
                    why = v.error();
                }
            }
        } else {
            why = pc.error();
        }
    } else {
        why = node.error();
    }
    // Without a usable entry id (OST files have none), the top is found by name below the root
    // folder: "IPM_SUBTREE" one or two levels down (OST: "Root - Mailbox\IPM_SUBTREE"), else the
    // root's first normal folder that has subfolders.
    if (why.code != ErrorCode::NotFound || why.nid != NID_MESSAGE_STORE)
        ndb.warn(why);
    auto root = impl_->folder(NID_ROOT_FOLDER);
    if (!root)
        return std::unexpected(why);
    impl_->parentOf[NID_ROOT_FOLDER] = 0;
    auto kids = subfolders(NID_ROOT_FOLDER);
    if (!kids)
        return std::unexpected(why);
    std::optional<FolderInfo> pick;
    auto isTop = [](const FolderInfo& f) {
        return f.hasSubfolders && (f.name == "IPM_SUBTREE" || f.name == "Top of Personal Folders" ||
                                   f.name == "Top of Outlook data file");
    };
    for (const auto& k : *kids) {
        if (isTop(k)) {
            pick = k;
            break;
        }
    }
    for (size_t i = 0; !pick && i < kids->size(); ++i) {
        if (!(*kids)[i].hasSubfolders)
            continue;
        auto grandKids = subfolders((*kids)[i].nid);
        if (!grandKids)
            continue;
        for (const auto& g : *grandKids) {
            if (isTop(g)) {
                pick = g;
                break;
            }
        }
    }
    for (size_t i = 0; !pick && i < kids->size(); ++i) {
        if ((*kids)[i].hasSubfolders && ndb::nidType((*kids)[i].nid) == 0x02)
            pick = (*kids)[i];
    }
    if (!pick)
        pick = *root;
    impl_->parentOf[pick->nid] = 0;
    return *pick;
}

Result<std::vector<FolderInfo>> Store::subfolders(uint32_t folderNid) {
    Ndb& ndb = *impl_->ndb;
    std::vector<FolderInfo> out;
    auto table = impl_->folderTable(folderNid, NID_TYPE_HIERARCHY_TABLE);
    std::vector<uint32_t> ids;
    if (!table) {
        auto found = impl_->childrenInstead(folderNid, table.error(), true);
        if (!found)
            return std::unexpected(found.error());
        ids = std::move(*found);
    } else if (!*table) {
        return out;
    } else {
        ids = (*table)->rowIds();
    }
    std::set<uint32_t> listed;
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t child = ids[i];
        // The child may not be this folder or any folder above it.
        bool loop = child == folderNid;
        uint32_t up = folderNid;
        for (int steps = 0; !loop && steps < kMaxFolderDepth; ++steps) {
            auto it = impl_->parentOf.find(up);
            if (it == impl_->parentOf.end() || it->second == 0)
                break;
            up = it->second;
            loop = up == child;
            if (steps + 1 == kMaxFolderDepth)
                loop = true; // deeper than any real tree
        }
        if (loop) {
            ndb.warn(
                Error{ErrorCode::Corrupt, "folder hierarchy loops back to folder " + hex(child), folderNid});
            continue;
        }
        // A folder has one parent; a second listing would make the tree a graph whose walk can
        // grow exponentially with its depth.
        if (auto [it, fresh] = impl_->parentOf.emplace(child, folderNid); !fresh && it->second != folderNid) {
            ndb.warn(Error{ErrorCode::Corrupt, "folder " + hex(child) + " is listed under two parents",
                           folderNid});
            continue;
        }
        if (!listed.insert(child).second)
            continue;
        auto f = impl_->folder(child);
        if (!f) {
            // Keep the folder: what its hierarchy row says is better than losing it.
            warnOf(ndb, f.error(), child);
            FolderInfo fi;
            fi.nid = child;
            if (auto row = table && *table ? (*table)->row(i) : decltype((*table)->row(i))(std::unexpected(f.error()));
                row) {
                for (const auto& [tg, v] : *row) {
                    if (tagId(tg) == tag::DisplayName)
                        fi.name = impl_->text(v);
                    else if (tagId(tg) == tag::ContainerClass)
                        fi.containerClass = impl_->text(v);
                    else if (tagId(tg) == tag::Subfolders)
                        fi.hasSubfolders = v.asBool().value_or(false);
                }
            }
            bool ok = false;
            fi.contentCount = impl_->contentRows(child, ok);
            out.push_back(std::move(fi));
            continue;
        }
        out.push_back(std::move(*f));
    }
    return out;
}

Result<std::vector<uint32_t>> Store::contents(uint32_t folderNid) {
    std::vector<uint32_t> out;
    auto table = impl_->folderTable(folderNid, NID_TYPE_CONTENTS_TABLE);
    if (!table)
        return impl_->childrenInstead(folderNid, table.error(), false);
    if (!*table)
        return out;
    for (uint32_t id : (*table)->rowIds())
        if (ndb::nidType(id) != NID_TYPE_ASSOC_MESSAGE)
            out.push_back(id);
    return out;
}

Result<std::vector<uint32_t>> Store::messageNodes() {
    const auto& idx = impl_->nodeIndex();
    if (!idx)
        return std::unexpected(idx.error());
    return idx->messages;
}

Result<std::vector<uint32_t>> Store::unlistedMessages() {
    auto all = messageNodes();
    if (!all)
        return std::unexpected(all.error());
    std::set<uint32_t> listed, seen;
    // From the root folder, and from the top of the personal folders as found before (a second
    // search for it would meet the folders it recorded on the first).
    std::vector<uint32_t> pending{NID_ROOT_FOLDER};
    for (const auto& [nid, parent] : impl_->parentOf)
        if (parent == 0)
            pending.push_back(nid);
    // No store has more folders than its node B-tree holds; the cap keeps a hostile one bounded.
    const size_t maxFolders = all->size() + 4096;
    while (!pending.empty() && seen.size() < maxFolders) {
        const uint32_t nid = pending.back();
        pending.pop_back();
        if (!seen.insert(nid).second)
            continue;
        if (auto rows = contents(nid); rows)
            listed.insert(rows->begin(), rows->end());
        // The hierarchy table's rows as they stand: subfolders() would also record each folder's
        // parent, and this walk starts above the top of the personal folders.
        auto table = impl_->folderTable(nid, NID_TYPE_HIERARCHY_TABLE);
        std::vector<uint32_t> kids;
        if (!table) {
            if (auto found = impl_->childrenInstead(nid, table.error(), true); found)
                kids = std::move(*found);
        } else if (*table) {
            kids = (*table)->rowIds();
        }
        pending.insert(pending.end(), kids.begin(), kids.end());
    }
    std::vector<uint32_t> out;
    for (uint32_t nid : *all)
        if (!listed.contains(nid))
            out.push_back(nid);
    return out;
}

Result<Message> Store::message(uint32_t nid) {
    auto node = impl_->ndb->node(nid);
    if (!node)
        return std::unexpected(node.error());
    const NamesRead& names = impl_->nameMap();
    Reader r{impl_->ndb, std::shared_ptr<const NameMap>(impl_->names, &names.map), names.damaged};
    auto m = r.message(*node, 0, {});
    if (!m) {
        Error e = m.error();
        if (e.nid == 0)
            e.nid = nid;
        return std::unexpected(e);
    }
    m->nid = nid;
    return m;
}

std::string_view formatName(Format f) {
    switch (f) {
    case Format::Ansi:
        return "ANSI";
    case Format::Unicode:
        return "Unicode";
    case Format::Unicode4K:
        return "Unicode-4K";
    }
    return "";
}

std::string_view encryptionName(Encryption e) {
    switch (e) {
    case Encryption::None:
        return "none";
    case Encryption::Permute:
        return "permute";
    case Encryption::Cyclic:
        return "cyclic";
    }
    return "";
}

} // namespace pst
