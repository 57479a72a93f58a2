/*
 * Builds a PST store in a spool file and delivers it to a path on request. Messages and their
 * attachments go to the node database as soon as they are added, while each folder keeps in memory
 * a short row of properties per message. The first write() turns the folders into property and
 * table nodes, adds the name map and the store object, and moves the spool to its target. Nested
 * objects are written from the inside out, because a parent refers to its children by block id.
 * The first failure recorded is kept and makes finishing fail.
 */
#include "pstwrite/builder.h"

#include "pst/errno_text.h"
#include "pst/rtf/lzfu.h"
#include "pst/text/codepage.h"
#include "pstwrite/bytes.h"
#include "pstwrite/ltp.h"
#include "pstwrite/ndb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <map>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace pstwrite {

using pst::PropValue;

namespace {

constexpr uint32_t kNidMessageStore = 0x21, kNidNameMap = 0x61, kNidRootFolder = 0x122;
constexpr uint32_t kNidRecipientTable = 0x692, kNidAttachmentTable = 0x671;
constexpr int kMaxEmbeddingDepth = 32;

// A folder's tables share its index and differ from it in the low five bits, which hold the type:
// folder 0x8022 with type 0x0E gives the contents table 0x802E.
uint32_t tableNid(uint32_t folder, uint32_t type) {
    return (folder & ~0x1Fu) | type;
}

// Folder tables carry the columns a mail client sorts and previews by; the message itself stays
// the authority, so a value whose type differs from the column's is simply left out of the row.
constexpr uint16_t kContentsColumns[] = {
    pst::tag::Importance,        pst::tag::MessageClass,           pst::tag::Sensitivity,
    pst::tag::Subject,           pst::tag::ClientSubmitTime,       pst::tag::SentRepresentingName,
    pst::tag::ConversationTopic, pst::tag::ConversationIndex,      pst::tag::DisplayCc,
    pst::tag::DisplayTo,         pst::tag::MessageDeliveryTime,    pst::tag::MessageFlags,
    pst::tag::MessageSize,       0x0E17 /* PidTagMessageStatus */, pst::tag::LastModificationTime,
};
constexpr uint16_t kAttachmentColumns[] = {pst::tag::AttachSize, pst::tag::AttachFilename,
                                           pst::tag::AttachMethod, pst::tag::RenderingPosition};

// The type of a column for which no row has a value to take it from. A column added to the lists
// above needs a case here unless it is a 32-bit integer.
uint16_t defaultType(uint16_t id, bool unicode) {
    switch (id) {
    case pst::tag::ClientSubmitTime:
    case pst::tag::MessageDeliveryTime:
    case pst::tag::LastModificationTime:
        return pst::PT_SYSTIME;
    case pst::tag::ConversationIndex:
        return pst::PT_BINARY;
    case pst::tag::MessageClass:
    case pst::tag::Subject:
    case pst::tag::SentRepresentingName:
    case pst::tag::ConversationTopic:
    case pst::tag::DisplayCc:
    case pst::tag::DisplayTo:
    case pst::tag::AttachFilename:
        return unicode ? pst::PT_UNICODE : pst::PT_STRING8;
    default:
        return pst::PT_LONG;
    }
}

// ANSI files keep their own strings (store and folder names) in an 8-bit code page.
Bytes toCodePage(std::string_view utf8, uint32_t codePage) {
    Bytes out;
    const std::string charset = std::string(pst::text::iconvName(codePage).value_or("CP1252")) + "//TRANSLIT";
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (cd == iconv_t(-1))
        return Bytes(utf8.begin(), utf8.end());
    std::string in(utf8);
    char* src = in.data();
    size_t left = in.size();
    // Output is drained through a small buffer. When it fills up, iconv reports E2BIG with src and
    // left already moved past what it converted, so the next round simply carries on from there.
    while (left > 0) {
        char buf[256];
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.insert(out.end(), buf, dst);
        if (r == size_t(-1) && errno != E2BIG) {
            // An unconvertible or broken sequence: one '?' for it, then go on.
            out.push_back('?');
            // Skips the lead byte and then its continuation bytes (10xxxxxx), so a three-byte
            // character becomes one '?' and not three. At least one byte is consumed each time,
            // which guarantees that the loop ends.
            ++src;
            --left;
            while (left > 0 && (uint8_t(*src) & 0xC0) == 0x80) {
                ++src;
                --left;
            }
        }
    }
    iconv_close(cd);
    return out;
}

} // namespace

// The state behind the public calls. Blocks and nodes go to ndb at once; folders, named-property
// ids and the first error stay here until finishFile() needs them.
struct StoreBuilder::Impl {
    // A folder as it is known so far. Nothing of it is written before finishFile(), so its
    // children, counts and rows may grow until then.
    struct Folder {
        uint32_t nid = 0, parent = 0;
        PropValue name, containerClass;
        std::vector<uint32_t> children;
        // Node id and table row of each message, in the order they were added. The rows hold their
        // own property values, since the caller's message need not live until the tables are
        // written.
        std::vector<std::pair<uint32_t, pst::PropertyBag>> contents, associated;
        uint32_t unread = 0;
    };

    std::string displayName;
    Options options;
    Geometry geo;
    std::filesystem::path spool;
    std::unique_ptr<Ndb> ndb;
    std::optional<pst::Error> error;
    std::filesystem::path written;
    std::map<uint32_t, Folder> folders;
    std::map<pst::NamedProp, uint16_t> named;
    // The same names as in `named`, in order of first use: the entry at index i has property id
    // 0x8000 + i, and putNameMap() relies on that.
    std::vector<pst::NamedProp> namedOrder;
    // Counters for node ids, raised before use and shifted left by five to make room for the type:
    // the first folder is 0x401 << 5 | 2 = 0x8022, the first message 0x200024, the first
    // associated one 0x100028.
    uint32_t folderIndex = 0x400, messageIndex = 0x10000, assocIndex = 0x8000;
    uint32_t ipmSubtree = 0;
    uint32_t rowVer = 0;
    bool firstMessage = true;
    // The outcome of the one finishFile() run, kept so that a repeated write() neither finishes
    // the database twice nor turns a failure into success.
    std::optional<pst::Result<void>> finished;

    // Keeps the first error, because later ones are often just its consequences. Callers carry on
    // with a harmless placeholder, and finishFile() refuses to complete the file.
    void fail(pst::Error e) {
        if (!error)
            error = std::move(e);
    }

    // A string in the form the file format stores: UTF-16 in Unicode files, 8-bit in the chosen
    // code page in ANSI ones. It depends on geo.unicode, which must be set before the first call.
    PropValue text(std::string_view utf8) const {
        if (geo.unicode)
            return PropValue::unicode(utf8);
        Bytes b = toCodePage(utf8, options.codePage);
        return PropValue{pst::PT_STRING8, std::move(b), {}};
    }

    // Returns the id already given to this name or assigns the next one. The same name therefore
    // has one id across all messages, folders and attachments of the store.
    uint16_t namedId(const pst::NamedProp& n) {
        auto it = named.find(n);
        if (it != named.end())
            return it->second;
        // Ids run from 0x8000 to 0xFFFE. Past that the sum below would leave the 16-bit range, so
        // the first id is returned as a filler and the recorded error stops the file from being
        // finished.
        if (namedOrder.size() >= 0x7FFF) {
            fail({pst::ErrorCode::Limit, "more than 32767 named properties"});
            return 0x8000;
        }
        auto id = static_cast<uint16_t>(0x8000 + namedOrder.size());
        named.emplace(n, id);
        namedOrder.push_back(n);
        return id;
    }

    // The bag's properties as (tag, value), sorted by id, named ones under their mapped ids.
    std::vector<std::pair<uint32_t, const PropValue*>> tagged(const pst::PropertyBag& bag) {
        // The pointers lead into the bag, which must stay alive and unchanged until the properties
        // have been built into pages.
        std::vector<std::pair<uint32_t, const PropValue*>> out;
        for (const auto& [id, v] : bag.tagged())
            if (v.type != pst::PT_NULL)
                out.emplace_back(pst::makeTag(id, v.type), &v);
        for (const auto& [n, v] : bag.named())
            if (v.type != pst::PT_NULL)
                out.emplace_back(pst::makeTag(namedId(n), v.type), &v);
        std::stable_sort(out.begin(), out.end(),
                         [](auto& a, auto& b) { return pst::tagId(a.first) < pst::tagId(b.first); });
        // One value per id survives, even when the types differ. The stable sort keeps insertion
        // order among equals, so an ordinary property wins over a named one mapped to the same id.
        out.erase(std::unique(out.begin(), out.end(),
                              [](auto& a, auto& b) { return pst::tagId(a.first) == pst::tagId(b.first); }),
                  out.end());
        return out;
    }

    // The trailing 0 means that the value is given by pointer; a value already streamed to a
    // subnode has a null pointer and that subnode's id instead.
    static std::vector<PcProp> pcProps(const std::vector<std::pair<uint32_t, const PropValue*>>& props) {
        std::vector<PcProp> out;
        for (const auto& [tag, v] : props)
            out.push_back({tag, v, 0});
        return out;
    }

    // Writes a table as a subnode of `parent`. buildTc() may put large values into `sub`, so
    // sub.finish() has to come after it.
    void putTable(NodeBuilder& parent, uint32_t nid, const std::vector<uint32_t>& tags,
                  const std::vector<TcRow>& rows) {
        NodeBuilder sub(*ndb);
        auto pages = buildTc(sub, tags, rows, rowVer);
        uint64_t bidData = ndb->blocks(pages);
        parent.add(nid, bidData, sub.finish());
    }

    // A table over bags: one column per tag any row has, rows in the order given.
    void putBagTable(NodeBuilder& parent, uint32_t nid, const std::vector<pst::PropertyBag>& bags) {
        // Holds the sorted properties of each bag so that the second pass need not compute them
        // again. Their pointers lead into `bags`, so growth of this vector does not disturb them.
        std::vector<std::vector<std::pair<uint32_t, const PropValue*>>> props;
        std::vector<uint32_t> tags;
        for (const auto& bag : bags) {
            props.push_back(tagged(bag));
            for (const auto& [tag, v] : props.back())
                tags.push_back(tag);
        }
        // Columns are whole tags, id and type together: a property that is PT_UNICODE in one bag
        // and PT_STRING8 in another gets two columns, and each row fills the one that matches.
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
        // These two are left out of the caller's columns and of the limit below: 253 columns plus
        // these two make the 255 that the error text speaks of.
        std::erase_if(tags, [](uint32_t t) { return t == 0x67F20003 || t == 0x67F30003; });
        if (tags.size() > 253) {
            fail({pst::ErrorCode::Limit, "a table would need more than 255 columns"});
            tags.resize(253);
        }
        std::vector<TcRow> rows;
        for (size_t r = 0; r < bags.size(); ++r) {
            TcRow row{static_cast<uint32_t>(r), std::vector<const PropValue*>(tags.size(), nullptr)};
            for (const auto& [tag, v] : props[r]) {
                // The binary search needs `tags` sorted. A tag that was removed or cut off above
                // is not found, and its value is skipped; a cell nobody fills stays null, meaning
                // that the row has no such property.
                auto it = std::lower_bound(tags.begin(), tags.end(), tag);
                if (it != tags.end() && *it == tag)
                    row.cells[size_t(it - tags.begin())] = v;
            }
            rows.push_back(std::move(row));
        }
        putTable(parent, nid, tags, rows);
    }

    // What a parent needs in order to refer to an object written before it: the block ids of its
    // data and its subnodes, and the byte count of its property pages.
    struct Written {
        uint64_t bidData = 0, bidSub = 0, size = 0;
    };

    // Writes one attachment as a property node, with its content as an embedded message, a heap
    // value or a streamed subnode. `depth` is that of the message that owns it.
    Written writeAttachment(const pst::Attachment& a, int depth) {
        NodeBuilder node(*ndb);
        auto props = tagged(a.props);
        // The content property is rebuilt below from openEmbedded or openData, so a copy in the
        // bag would give the node two values under one id.
        std::erase_if(props, [](auto& p) { return pst::tagId(p.first) == pst::tag::AttachDataBinary; });
        std::vector<PcProp> pc = pcProps(props);
        // Used just when the bag names no method: 5 for an embedded message, 1 for data, 0 when
        // the attachment has neither.
        PropValue method = PropValue::i32(a.openEmbedded ? 5 : a.openData ? 1 : 0);
        if (!a.props.find(pst::tag::AttachMethod))
            pc.push_back({pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), &method, 0});
        // Declared out here because `pc` keeps pointers to them, and to `method`, until buildPc()
        // has run; inside the branches they would be gone by then.
        PropValue small, object;
        if (a.openEmbedded) {
            auto m = a.openEmbedded();
            if (!m) {
                fail(m.error());
            } else {
                // The embedded message is written completely here, while `m` is alive. What
                // remains are block ids, which are then hung under a new subnode of this
                // attachment.
                Written w = writeMessage(*m, depth + 1);
                uint32_t nid = node.newNid(0x04);
                node.add(nid, w.bidData, w.bidSub);
                object.type = pst::PT_OBJECT;
                // The object value is eight bytes: the subnode id, then the size, each as 32 bits.
                Bytes reference;
                append32(reference, nid);
                append32(reference, static_cast<uint32_t>(w.size));
                object.data = reference;
                pc.push_back({pst::makeTag(pst::tag::AttachDataBinary, pst::PT_OBJECT), &object, 0});
            }
        } else if (a.openData) {
            auto s = a.openData();
            if (!s) {
                fail(s.error());
            } else if (*s) {
                // Small data lives in the heap; anything larger streams into a subnode block by block.
                // An empty stream is not read at all: pst::memoryStream cannot be read when empty.
                Bytes head(kMaxHeapItem + 1);
                // Reads may return fewer bytes than asked for, so they are repeated until the
                // buffer is full or the stream ends. The buffer is one byte longer than the
                // largest heap item: filling it proves that the data does not fit the heap,
                // without asking the stream for its size.
                size_t got = 0;
                while ((*s)->size() > 0 && got < head.size()) {
                    auto n = (*s)->read(std::span(head).subspan(got));
                    if (!n) {
                        fail(n.error());
                        break;
                    }
                    if (*n == 0)
                        break;
                    got += *n;
                }
                head.resize(got);
                const uint32_t tag = pst::makeTag(pst::tag::AttachDataBinary, pst::PT_BINARY);
                if (got <= kMaxHeapItem) {
                    small = PropValue::binary(head);
                    pc.push_back({tag, &small, 0});
                } else {
                    StreamWriter w(*ndb);
                    // These bytes have already been taken from the stream and must go out ahead of
                    // the rest.
                    w.append(head);
                    Bytes chunk(256 * 1024);
                    for (;;) {
                        auto n = (*s)->read(chunk);
                        if (!n) {
                            fail(n.error());
                            break;
                        }
                        if (*n == 0)
                            break;
                        w.append(std::span(chunk).first(*n));
                    }
                    uint32_t nid = node.newNid(0x1F);
                    node.add(nid, w.finish(), 0);
                    // No value pointer here: the property refers to the subnode that holds the
                    // data.
                    pc.push_back({tag, nullptr, nid});
                }
            }
        }
        // The method and the content were appended at the end, so the list must be put back in
        // order of property id before the pages are built.
        std::stable_sort(pc.begin(), pc.end(),
                         [](auto& x, auto& y) { return pst::tagId(x.tag) < pst::tagId(y.tag); });
        auto pages = buildPc(node, pc);
        Written w;
        for (const Bytes& p : pages)
            w.size += p.size();
        w.bidData = ndb->blocks(pages);
        w.bidSub = node.finish();
        return w;
    }

    // Writes a message with its recipient and attachment tables below it and returns the ids for
    // the caller to attach, either as a node of the store or as a subnode of an attachment.
    // `damageTarget` is passed for the first ordinary message alone, never for an embedded one.
    Written writeMessage(const pst::Message& m, int depth, bool damageTarget = false) {
        // Attachments and messages call each other recursively, and this bounds the stack. The
        // outer message has depth 0, so 32 levels of embedding are written and the 33rd is
        // refused.
        if (depth > kMaxEmbeddingDepth) {
            fail({pst::ErrorCode::Limit, "embedded messages nested too deep"});
            return {};
        }
        NodeBuilder node(*ndb);
        putBagTable(node, kNidRecipientTable, m.recipients);
        if (!m.attachments.empty()) {
            std::vector<uint32_t> tags;
            std::vector<pst::PropertyBag> rowBags;
            std::vector<uint32_t> rowIds;
            for (const pst::Attachment& a : m.attachments) {
                Written w = writeAttachment(a, depth);
                uint32_t nid = node.newNid(0x05);
                node.add(nid, w.bidData, w.bidSub);
                // The row id in the table is the attachment's own subnode id, which is how a
                // reader gets from a row to the attachment.
                rowIds.push_back(nid);
                pst::PropertyBag row;
                for (uint16_t id : kAttachmentColumns)
                    if (const PropValue* v = a.props.find(id))
                        row.set(pst::makeTag(id, v->type), *v);
                if (!a.props.find(pst::tag::AttachMethod))
                    row.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG),
                            PropValue::i32(a.openEmbedded ? 5
                                           : a.openData   ? 1
                                                          : 0));
                rowBags.push_back(std::move(row));
            }
            std::vector<TcRow> rows;
            std::vector<uint32_t> columns;
            for (uint16_t id : kAttachmentColumns) {
                uint16_t type = defaultType(id, geo.unicode);
                // The first attachment that has the property decides the column's type. If that
                // one has a PT_STRING8 file name and the next a PT_UNICODE one, the column is
                // PT_STRING8 and the second cell stays empty.
                for (const auto& b : rowBags)
                    if (const PropValue* v = b.find(id)) {
                        type = v->type;
                        break;
                    }
                columns.push_back(pst::makeTag(id, type));
            }
            // Cells are matched to columns by position, so the columns must have their final order
            // before the first row is filled.
            std::sort(columns.begin(), columns.end());
            for (size_t r = 0; r < rowBags.size(); ++r) {
                TcRow row{rowIds[r], {}};
                for (uint32_t c : columns) {
                    const PropValue* v = rowBags[r].find(pst::tagId(c));
                    row.cells.push_back(v && v->type == pst::tagType(c) ? v : nullptr);
                }
                rows.push_back(std::move(row));
            }
            // Row values point into rowBags, which must outlive the table.
            putTable(node, kNidAttachmentTable, columns, rows);
        }
        auto pages = buildPc(node, pcProps(tagged(m.props)),
                             damageTarget && options.damage == Damage::BadHeapSignature);
        Written w;
        for (const Bytes& p : pages)
            w.size += p.size();
        // Called after the recipients and attachments have been written and right before the
        // message's own pages, so that the mark applies to those. The two name map kinds are
        // excluded because putNameMap() sets the mark itself.
        if (damageTarget && options.damage != Damage::BadNameMapCrc &&
            options.damage != Damage::NameMapBbtLeafCrc)
            ndb->markDamageTarget();
        w.bidData = ndb->blocks(pages);
        w.bidSub = node.finish();
        return w;
    }

    // Writes a message at once and notes its row in the folder. Returns its node id, or 0 when the
    // folder is unknown or the database unusable. The root folder 0x122 takes no messages; callers
    // use the subtree that root() returns.
    uint32_t add(uint32_t folder, const pst::Message& m, bool associated) {
        auto it = folders.find(folder);
        if (it == folders.end() || folder == kNidRootFolder) {
            fail({pst::ErrorCode::NotFound, "no such mail folder", folder});
            return 0;
        }
        if (!ndb || ndb->failed())
            return 0;
        uint32_t nid = associated ? ((++assocIndex << 5) | 0x08) : ((++messageIndex << 5) | 0x04);
        bool target = !associated && firstMessage;
        if (target)
            firstMessage = false;
        Written w = writeMessage(m, 0, target);
        ndb->node(nid, w.bidData, w.bidSub, folder);
        // Only the column properties are copied, so memory grows with the number of messages and
        // not with their bodies or attachments.
        pst::PropertyBag row;
        for (uint16_t id : kContentsColumns)
            if (const PropValue* v = m.props.find(id))
                row.set(pst::makeTag(id, v->type), *v);
        (associated ? it->second.associated : it->second.contents).emplace_back(nid, std::move(row));
        // Bit 0x01 of the flags marks a message as read. A message without flags counts as unread,
        // and associated messages are not counted at all.
        if (!associated && (m.props.integer(pst::tag::MessageFlags).value_or(0) & 0x01) == 0)
            ++it->second.unread;
        return nid;
    }

    // Writes the three tables of a folder: subfolders (type 0x0D), contents (0x0E) and associated
    // contents (0x0F). All three are written even when they have no rows.
    void putFolderTables(const Folder& f, bool damageContents) {
        // Hierarchy table: a row per subfolder.
        {
            std::vector<std::pair<uint32_t, pst::PropertyBag>> children;
            for (uint32_t c : f.children)
                children.emplace_back(c, folderProps(folders.at(c)));
            putRowTable(
                tableNid(f.nid, 0x0D), children,
                {pst::makeTag(pst::tag::DisplayName, geo.unicode ? pst::PT_UNICODE : pst::PT_STRING8),
                 pst::makeTag(pst::tag::ContentCount, pst::PT_LONG),
                 pst::makeTag(pst::tag::ContentUnreadCount, pst::PT_LONG),
                 pst::makeTag(pst::tag::Subfolders, pst::PT_BOOLEAN),
                 pst::makeTag(pst::tag::ContainerClass, geo.unicode ? pst::PT_UNICODE : pst::PT_STRING8)},
                false);
        }
        for (int assoc = 0; assoc < 2; ++assoc) {
            const auto& rows = assoc ? f.associated : f.contents;
            std::vector<uint32_t> columns;
            for (uint16_t id : kContentsColumns) {
                uint16_t type = defaultType(id, geo.unicode);
                // As with attachments, the first row that has the property sets the column's type,
                // and rows with another type leave the cell empty.
                for (const auto& r : rows)
                    if (const PropValue* v = r.second.find(id)) {
                        type = v->type;
                        break;
                    }
                columns.push_back(pst::makeTag(id, type));
            }
            putRowTable(tableNid(f.nid, assoc ? 0x0F : 0x0E), rows, columns, damageContents && !assoc);
        }
    }

    // Writes a table as a node of its own, whereas putTable() makes it a subnode. Cells point into
    // `bags`, and a value whose type does not match its column becomes null. `columns` is taken by
    // value because it is sorted here.
    void putRowTable(uint32_t nid, const std::vector<std::pair<uint32_t, pst::PropertyBag>>& bags,
                     std::vector<uint32_t> columns, bool damage) {
        std::sort(columns.begin(), columns.end());
        std::vector<TcRow> rows;
        for (const auto& [rowId, bag] : bags) {
            TcRow row{rowId, {}};
            for (uint32_t c : columns) {
                const PropValue* v = bag.find(pst::tagId(c));
                row.cells.push_back(v && v->type == pst::tagType(c) ? v : nullptr);
            }
            rows.push_back(std::move(row));
        }
        NodeBuilder node(*ndb);
        auto pages = buildTc(node, columns, rows, rowVer, TcOptions{damage});
        uint64_t bidData = ndb->blocks(pages);
        ndb->node(nid, bidData, node.finish(), 0);
    }

    // Serves both the folder's own node and its row in the parent's hierarchy table, so the two
    // agree on name and counts.
    pst::PropertyBag folderProps(const Folder& f) const {
        pst::PropertyBag b;
        b.set(pst::makeTag(pst::tag::DisplayName, f.name.type), f.name);
        b.set(pst::makeTag(pst::tag::ContentCount, pst::PT_LONG), PropValue::i32(int32_t(f.contents.size())));
        b.set(pst::makeTag(pst::tag::ContentUnreadCount, pst::PT_LONG), PropValue::i32(int32_t(f.unread)));
        b.set(pst::makeTag(pst::tag::Subfolders, pst::PT_BOOLEAN), PropValue::boolean(!f.children.empty()));
        if (!f.containerClass.data.empty())
            b.set(pst::makeTag(pst::tag::ContainerClass, f.containerClass.type), f.containerClass);
        return b;
    }

    // Four zero bytes, the 16-byte record key and the node id, 24 bytes in all. The key must be
    // the same one that the store object carries, so both come from recordKey().
    Bytes entryId(uint32_t nid) const {
        Bytes e(4, 0);
        appendBytes(e, recordKey());
        append32(e, nid);
        return e;
    }

    Bytes recordKey() const {
        // The store's identity, derived from its name so the same calls give the same file.
        Bytes k;
        Bytes seed(displayName.begin(), displayName.end());
        // Each round lengthens the seed by one byte, so the four checksums cover different input:
        // the name followed by 0, then by 0 1, and so on. Together they give 16 bytes.
        for (uint8_t i = 0; i < 4; ++i) {
            seed.push_back(i);
            append32(k, pstCrc(seed) ^ 0x5A17C0DEu);
        }
        return k;
    }

    // Writes the table that maps ids from 0x8000 up to property names. It must run after
    // everything that can call namedId(), as a name added later would have an id but no entry.
    void putNameMap() {
        Bytes guids, entries, strings;
        std::vector<pst::Guid> guidList;
        constexpr uint32_t kBuckets = 251;
        std::vector<Bytes> buckets(kBuckets);
        for (size_t i = 0; i < namedOrder.size(); ++i) {
            const pst::NamedProp& n = namedOrder[i];
            uint16_t wGuid;
            if (n.guid == pst::PS_MAPI) {
                wGuid = 1;
            } else if (n.guid == pst::PS_PUBLIC_STRINGS) {
                wGuid = 2;
            } else {
                // Other property sets are numbered from 3 in order of first use, and each is
                // stored once: the first is 3, the second 4.
                auto it = std::find(guidList.begin(), guidList.end(), n.guid);
                if (it == guidList.end()) {
                    guidList.push_back(n.guid);
                    appendBytes(guids, n.guid.bytes);
                    it = guidList.end() - 1;
                }
                wGuid = static_cast<uint16_t>(3 + (it - guidList.begin()));
            }
            uint32_t id, key;
            uint16_t isString = 0;
            if (const auto* lid = std::get_if<uint32_t>(&n.key)) {
                id = key = *lid;
            } else {
                const std::u16string& name = std::get<std::u16string>(n.key);
                Bytes utf16;
                for (char16_t c : name)
                    append16(utf16, static_cast<uint16_t>(c));
                // A string name is known by its offset in the string stream, where it stands as a
                // byte count, the UTF-16 text and padding to four bytes. For "abc" that is 4 + 6 =
                // 10 bytes, padded to 12, so the next name starts at offset 12.
                id = static_cast<uint32_t>(strings.size());
                append32(strings, static_cast<uint32_t>(utf16.size()));
                appendBytes(strings, utf16);
                strings.resize(alignUp(strings.size(), 4), 0);
                key = pstCrc(utf16);
                isString = 1;
            }
            // The set number and the string bit share one word: a string name in the first other
            // set gives 3 << 1 | 1 = 7, a numeric one in PS_MAPI gives 2.
            const auto kind = static_cast<uint16_t>((wGuid << 1) | isString);
            append32(entries, id);
            append16(entries, kind);
            append16(entries, static_cast<uint16_t>(i));
            // Bucket records repeat the entry, but hold a string's checksum where the entry has
            // its offset. Numeric name 1000 in PS_MAPI has kind 2: 1000 ^ 2 = 1002, and 1002 % 251
            // = 249, so it goes into property 0x10F9.
            Bytes& bucket = buckets[(key ^ kind) % kBuckets];
            append32(bucket, key);
            append16(bucket, kind);
            append16(bucket, static_cast<uint16_t>(i));
        }
        std::vector<PropValue> values;
        // `pc` points at elements of this vector. The room for four streams and all the buckets is
        // reserved up front, because a reallocation would leave those pointers dangling.
        values.reserve(4 + kBuckets);
        std::vector<PcProp> pc;
        values.push_back(PropValue::i32(int32_t(kBuckets)));
        pc.push_back({0x00010003, &values.back(), 0});
        values.push_back(PropValue::binary(guids));
        pc.push_back({0x00020102, &values.back(), 0});
        values.push_back(PropValue::binary(entries));
        pc.push_back({0x00030102, &values.back(), 0});
        values.push_back(PropValue::binary(strings));
        pc.push_back({0x00040102, &values.back(), 0});
        // Outlook writes only the buckets that hold entries; an empty one would be a property
        // without a value (HNID 0), which readers take for a damaged map.
        for (uint32_t b = 0; b < kBuckets; ++b) {
            if (buckets[b].empty())
                continue;
            values.push_back(PropValue::binary(buckets[b]));
            pc.push_back({0x10000102 + (b << 16), &values.back(), 0});
        }
        NodeBuilder node(*ndb);
        auto pages = buildPc(node, pc);
        if (options.damage == Damage::BadNameMapCrc || options.damage == Damage::NameMapBbtLeafCrc)
            ndb->markDamageTarget();
        uint64_t bidData = ndb->blocks(pages);
        ndb->node(kNidNameMap, bidData, node.finish(), 0);
    }

    // Writes a bag as a property node under the given parent. BadTopFolder spoils both the root
    // folder and the subtree below it.
    void putPc(uint32_t nid, uint32_t parent, const pst::PropertyBag& bag) {
        NodeBuilder node(*ndb);
        const bool badTop = options.damage == Damage::BadTopFolder && (nid == ipmSubtree || nid == kNidRootFolder);
        auto pages = buildPc(node, pcProps(tagged(bag)), badTop);
        uint64_t bidData = ndb->blocks(pages);
        ndb->node(nid, bidData, node.finish(), parent);
    }

    // Writes everything that had to wait for the last message, then closes the database. An error
    // recorded by any earlier call ends it here, before more is written.
    pst::Result<void> finishFile() {
        if (options.format == pst::Format::Unicode4K)
            return std::unexpected(pst::Error{pst::ErrorCode::Unsupported, "4k-page files are not written"});
        if (error)
            return std::unexpected(*error);
        bool damageContents = options.damage == Damage::BadRowCount;
        bool unlist = options.damage == Damage::UnlistedMessage;
        // The map is ordered by node id, so the root 0x122 comes first and the same calls give the
        // same order of nodes. The damage switches apply to the first folder that has messages and
        // are then cleared.
        for (const auto& [nid, f] : folders) {
            pst::PropertyBag props = folderProps(f);
            putPc(nid, nid == kNidRootFolder ? nid : f.parent, props);
            bool damage = damageContents && !f.contents.empty();
            if (damage)
                damageContents = false;
            if (unlist && !f.contents.empty()) {
                unlist = false;
                // The last message is dropped from a copy, so its node still exists and the
                // folder's counts, taken from `f`, still include it; just the table row is absent.
                Folder listed = f;
                listed.contents.pop_back();
                putFolderTables(listed, damage);
                continue;
            }
            putFolderTables(f, damage);
        }
        // A switch still set means that no folder had messages. A caller who asked for a damaged
        // file gets an error and not an intact one.
        if (damageContents || unlist)
            fail({pst::ErrorCode::NotFound, "no contents table to damage"});
        // The folder nodes are done, and the store object below has just ordinary properties, so
        // no new named id can appear after this.
        putNameMap();
        pst::PropertyBag store;
        store.set(pst::makeTag(pst::tag::RecordKey, pst::PT_BINARY), PropValue::binary(recordKey()));
        PropValue name = text(displayName);
        store.set(pst::makeTag(pst::tag::DisplayName, name.type), name);
        store.set(pst::makeTag(0x35E0, pst::PT_BINARY), PropValue::binary(entryId(ipmSubtree)));
        store.set(pst::makeTag(0x35DF, pst::PT_LONG), PropValue::i32(0x01)); // FOLDER_IPM_SUBTREE_VALID
        putPc(kNidMessageStore, 0, store);
        // Catches what failed during the steps above, before the database is completed.
        if (error)
            return std::unexpected(*error);
        return ndb->finish();
    }
};

// Creates the spool file and the two folders every store has. A failure is recorded and not
// thrown; without a spool there is no database or folder, and write() returns the error.
StoreBuilder::StoreBuilder(std::string displayName, Options options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.displayName = std::move(displayName);
    d.options = options;
    d.geo.unicode = options.format != pst::Format::Ansi;
    std::error_code ec;
    std::filesystem::path dir =
        options.spoolDirectory.empty() ? std::filesystem::temp_directory_path(ec) : options.spoolDirectory;
    std::string pattern = (dir / "pstwrite-XXXXXX").string();
    // mkstemp() creates the file and replaces the X's in `pattern` itself, which afterwards holds
    // the real path. The descriptor is not needed, since Ndb is given the path.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        d.fail({pst::ErrorCode::Io, "cannot create a file in " + dir.string() + ": " + pst::errnoText(errno)});
        return;
    }
    ::close(fd);
    d.spool = pattern;
    d.ndb = std::make_unique<Ndb>(options, d.spool);
    if (d.ndb->failed())
        d.fail(*d.ndb->error());
    // The root is its own parent. It has to be in the map before addFolder() looks it up to hang
    // the subtree below it.
    Impl::Folder root{kNidRootFolder, kNidRootFolder, d.text(""), {}, {}, {}, {}, 0};
    d.folders.emplace(kNidRootFolder, std::move(root));
    d.ipmSubtree = addFolder(kNidRootFolder, "Top of Personal Folders", "");
}

// Removes the spool of a store that was never delivered. After a successful write() the spool has
// already been renamed or removed. The database goes first, as it works on that file.
StoreBuilder::~StoreBuilder() {
    if (!impl_->spool.empty() && impl_->written.empty()) {
        std::error_code ec;
        impl_->ndb.reset();
        std::filesystem::remove(impl_->spool, ec);
    }
}

// The folder under which callers build their tree, not the root node 0x122 itself, which add()
// refuses.
uint32_t StoreBuilder::root() const {
    return impl_->ipmSubtree;
}

// Registers a folder in memory and returns its id, or 0 when the parent is unknown. Parents
// therefore have to be added before their children. An empty container class leaves the property
// out.
uint32_t StoreBuilder::addFolder(uint32_t parent, std::string name, std::string containerClass) {
    Impl& d = *impl_;
    auto it = d.folders.find(parent);
    if (it == d.folders.end()) {
        d.fail({pst::ErrorCode::NotFound, "no such parent folder", parent});
        return 0;
    }
    uint32_t nid = (++d.folderIndex << 5) | 0x02;
    it->second.children.push_back(nid);
    Impl::Folder f;
    f.nid = nid;
    f.parent = parent;
    f.name = d.text(name);
    if (!containerClass.empty())
        f.containerClass = d.text(containerClass);
    d.folders.emplace(nid, std::move(f));
    return nid;
}

uint32_t StoreBuilder::addMessage(uint32_t folder, const pst::Message& m) {
    return impl_->add(folder, m, false);
}

uint32_t StoreBuilder::addAssociated(uint32_t folder, const pst::Message& m) {
    return impl_->add(folder, m, true);
}

// The first successful call finishes the store and moves the spool to `path`; later calls copy
// that delivered file, which must therefore still be there.
pst::Result<void> StoreBuilder::write(const std::filesystem::path& path) {
    Impl& d = *impl_;
    std::error_code ec;
    if (d.written.empty()) {
        if (!d.ndb)
            return std::unexpected(d.error.value_or(pst::Error{pst::ErrorCode::Io, "no file"}));
        // A store is finished once; a failed finish stays failed rather than leaving a half-made file.
        if (!d.finished)
            d.finished = d.finishFile();
        if (!*d.finished)
            return *d.finished;
        // A rename costs no copying and replaces an existing file, but works within one file
        // system only. If the copy below fails too, `written` stays empty, and a further call may
        // try another path without finishing again.
        std::filesystem::rename(d.spool, path, ec);
        if (ec) {
            // Another file system: copy, then drop the spool.
            std::filesystem::copy_file(d.spool, path, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec)
                return std::unexpected(
                    pst::Error{pst::ErrorCode::Io, "cannot write " + path.string() + ": " + ec.message()});
            std::filesystem::remove(d.spool, ec);
        }
        // The spool was made private; the finished file gets the usual permissions.
        using std::filesystem::perms;
        std::filesystem::permissions(
            path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, ec);
        // Set last, once the file is in place, because it tells the destructor that there is no
        // spool left to remove.
        d.written = path;
        return {};
    }
    // Asked to write where the store already is, possibly under another spelling of the path,
    // there is nothing to do, and copying a file onto itself would fail.
    if (std::filesystem::equivalent(d.written, path, ec))
        return {};
    std::filesystem::copy_file(d.written, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return std::unexpected(
            pst::Error{pst::ErrorCode::Io, "cannot write " + path.string() + ": " + ec.message()});
    return {};
}

// The text is passed on by length, so a NUL inside it does not end it and no terminator is needed.
pst::Bytes compressedRtf(std::string_view text) {
    auto b = reinterpret_cast<const uint8_t*>(text.data());
    return rtf::compress(std::span(b, text.size()));
}

} // namespace pstwrite
