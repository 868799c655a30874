/*
 * Renders a decoded PoolState as text in two forms and leaves the state unchanged. PrintSummary
 * walks from the pool down through units, transactions and families to the findings, and names
 * units by image index, so its text follows the order in which the images were given. Fingerprint
 * names units by the number in their homeblock instead, which frees its text from that order. Mask
 * and Image are small formatters used by the first form.
 */
#include <algorithm>
#include <ostream>
#include <sstream>

#include "poolreader/pool_reader.h"

namespace qlpr {

namespace {

// Lists the set bits from 0 to kMaxSnapshots, where bit 0 stands for the virtual disk: 0x5 gives
// "{0,2}" and 0 gives "{}". Higher bits are dropped.
std::string Mask(uint32_t mask) {
  std::string s;
  for (uint32_t n = 0; n <= kMaxSnapshots; ++n) {
    if (!(mask & (1u << n))) continue;
    if (!s.empty()) s += ",";
    s += std::to_string(n);
  }
  return "{" + s + "}";
}

// A finding about the whole pool carries unit -1 and prints as "pool", as does an index past the
// last image. The negative case is tested first because the cast would turn it into a huge number.
std::string Image(const PoolState& st, int unit) {
  if (unit < 0 || static_cast<size_t>(unit) >= st.units.size()) return "pool";
  return "image " + std::to_string(unit);
}

}  // namespace

void PrintSummary(const PoolState& st, std::ostream& out, bool show_maps, bool show_notices) {
  if (!st.found) {
    out << "No pool found.\n";
  } else {
    out << "Pool \"" << st.name << "\" " << zhk::GuidToAnsiString(st.pool_guid) << "\n";
    // std::hex stays set on the stream, so std::dec has to follow the flags, or the numbers after
    // them would come out in hexadecimal too.
    out << "  segment size " << st.segment_sectors << " sectors, homeblock sequence " << st.homeblock_sequence << " ("
        << Image(st, st.defining_unit) << "), " << st.unit_count << " units, flags 0x" << std::hex << st.pool_flags
        << std::dec << "\n";
    out << "  created " << st.creation_time << ", updated " << st.update_time << " (FILETIME)\n";
    out << "  space: " << st.free_segments << " of " << st.total_segments << " segments free\n";
  }
  out << "Units:\n";
  for (size_t i = 0; i < st.units.size(); ++i) {
    const UnitState& u = st.units[i];
    out << "  [" << i << "] " << u.image << ": " << u.sectors << " sectors";
    if (u.chosen_area) {
      out << ", unit " << u.homeblock.unit_number << " " << zhk::GuidToAnsiString(u.homeblock.unit_guid);
    }
    out << (u.member ? "" : ", not a member") << "\n";
    // chosen_area is a character: 'A' puts "area A, " before the reason, while 0 leaves the reason
    // alone on the line.
    out << "      homeblock: " << (u.chosen_area ? std::string("area ") + u.chosen_area + ", " : std::string())
        << u.chosen_why << "\n";
    if (u.member) {
      out << "      metadata " << u.metadata_sectors << " sectors, data from sector " << u.homeblock.data_start << ", "
          << u.data_frames << " frames (segment maps at " << u.segmap_first_frame << "+" << u.segmap_frames << "), "
          << u.used_frames << " used, " << u.free_frames << " free\n";
      out << "      tables: "
          << (u.tables_area ? std::string("area ") + u.tables_area + " sequence " + std::to_string(u.tables_sequence)
                            : std::string("none complete"))
          << (u.tables_need_repair ? ", to be rewritten" : "") << "\n";
    }
  }
  // Without a pool only the findings follow: what made each image no member.
  if (st.found) {
    out << "Transactions: committed up to " << st.committed_sequence << ", newest block " << st.newest_sequence << "\n";
    for (const Transaction& t : st.transactions) {
      out << "  " << t.sequence << ": " << t.found << " of " << t.parts << " parts (tables " << t.found_tables
          << ", root " << t.found_root << ", segment map " << t.found_segm << "): " << TxOutcomeName(t.outcome) << "\n";
    }
    out << "Disks and snapshots" << (st.tables_found ? "" : " (no complete table found)") << ":\n";
    for (const FamilyState& f : st.families) {
      // Names are printed only beneath a family in use, so a name that points to an unused family
      // shows up in Fingerprint but not here.
      if (!f.in_use) continue;
      out << "  family " << f.index << " " << zhk::GuidToAnsiString(f.uid) << " " << Mask(f.snapshot_mask) << ", "
          << f.segments << " segments, epoch base " << f.epoch.base_sequence << "\n";
      for (const NameState& n : st.names) {
        if (n.family != f.index) continue;
        out << "    \"" << n.name << "\" ";
        if (n.snapshot == 0) {
          out << "virtual disk, " << n.size << " sectors";
        } else {
          // The name table's value is the one counted when the tables were last written; copies made
          // or shared since change what the snapshot owns without a table write, and a bind counts it
          // again from the segment maps. A difference is therefore no finding.
          out << "snapshot " << n.snapshot << ", owns " << n.owned_sectors << " sectors (recorded " << n.size;
          if (n.size != n.owned_sectors) out << " when the tables were last written; a bind counts it again";
          out << ")";
        }
        if (n.drive_letter) out << ", letter " << n.drive_letter;
        out << "\n";
      }
      if (!show_maps) continue;
      // Ranges print with both ends included: first segment 10 with length 5 shows as 10-14.
      for (const RootRun& r : f.roots) {
        out << "    home: segments " << r.first_segment << "-" << r.first_segment + r.length - 1 << " on "
            << Image(st, r.unit) << " frames " << r.first_frame << "-" << r.first_frame + r.length - 1 << "\n";
      }
      for (const SegCopy& c : f.copies) {
        out << "    copy: segment " << c.segment << " on " << Image(st, c.unit) << " frame " << c.frame << " for "
            << Mask(c.mask) << " (entry " << c.entry << ")\n";
      }
    }
  }
  // The counts cover hidden notices too, so the hint appears just when some were counted but will
  // not be listed.
  out << "Findings: " << st.Count(Severity::kError) << " errors, " << st.Count(Severity::kWarning) << " warnings, "
      << st.Count(Severity::kNotice) << " notices";
  if (!show_notices && st.Count(Severity::kNotice) != 0) out << " (left to the next bind; --notices lists them)";
  out << "\n";
  for (const Finding& f : st.findings) {
    if (!show_notices && f.severity == Severity::kNotice) continue;
    out << "  " << SeverityName(f.severity) << ": " << Image(st, f.unit);
    // Sector 0 and an empty field mean there is none to name; kind "pool" is left out because it
    // names no block.
    if (f.sector) out << " sector " << f.sector;
    if (f.kind != "pool") out << " " << f.kind;
    if (!f.field.empty()) out << " [" << f.field << "]";
    out << ": " << f.text << "\n";
  }
}

// Homeblock and transaction sequences, free counts and findings stay out, since they can differ
// between pools with the same contents. Runs, copies and names keep the order in which the state
// holds them, so a change of that order changes the text.
std::string Fingerprint(const PoolState& st) {
  std::ostringstream o;
  o << "pool " << st.found << " " << zhk::GuidToAnsiString(st.pool_guid) << " \"" << st.name << "\" z"
    << st.segment_sectors << " units " << st.unit_count << "\n";
  std::vector<const UnitState*> members;
  for (const UnitState& u : st.units) {
    if (u.member) members.push_back(&u);
  }
  // Sorting by unit number makes the unit lines come out alike however the images were ordered on
  // opening.
  std::sort(members.begin(), members.end(),
            [](const UnitState* a, const UnitState* b) { return a->homeblock.unit_number < b->homeblock.unit_number; });
  for (const UnitState* u : members) {
    o << "unit " << u->homeblock.unit_number << " " << zhk::GuidToAnsiString(u->homeblock.unit_guid) << " frames "
      << u->data_frames << "\n";
  }
  for (const FamilyState& f : st.families) {
    if (!f.in_use) continue;
    o << "family " << f.index << " " << zhk::GuidToAnsiString(f.uid) << " mask " << f.snapshot_mask << " base "
      << f.epoch.base_sequence << " head " << f.epoch.head << " tail " << f.epoch.tail << " segments " << f.segments
      << "\n";
    for (const RootRun& r : f.roots) {
      // r.unit indexes the images without the check Image() makes, so it must be a valid image
      // index; the copies below need the same. Unit 2 with 8 segments from 0 at frame 16 gives
      // "root 2:0+8@16".
      o << " root " << st.units[r.unit].homeblock.unit_number << ":" << r.first_segment << "+" << r.length << "@"
        << r.first_frame << "\n";
    }
    for (const SegCopy& c : f.copies)
      o << " copy " << st.units[c.unit].homeblock.unit_number << ":" << c.segment << "@" << c.frame << "/" << c.mask
        << "\n";
  }
  for (const NameState& n : st.names) {
    // The letter is cast to a number because 0, for no letter, would otherwise put a NUL byte into
    // the text.
    o << "name \"" << n.name << "\" " << n.family << "." << n.snapshot << " size " << n.size << " flags " << n.flags
      << " t " << n.creation_time << "/" << n.second_time << " letter " << static_cast<int>(n.drive_letter) << "\n";
  }
  return o.str();
}

}  // namespace qlpr
