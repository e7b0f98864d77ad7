/*
 * Implements the add and list commands over the store. add upserts one text item from -text and
 * prints its ID and whether it was new. list prints up to 50 items, each formatted by
 * FormatListLine.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/quote.h"

namespace corvane::cli {

int RunAdd(Invocation& inv) {
  if (inv.flags.text.empty()) return PrintError(inv.err, "-text required");
  store::NewItem item;
  item.Kind = std::string(store::kKindText);
  item.Text = inv.flags.text;  // verbatim: Upsert normalises line endings itself
  item.SourceApp = "cli";
  item.KeepSource = false;
  auto r = inv.store.Upsert(item);
  if (!r) return PrintError(inv.err, r.error().Text());
  inv.out << fmt::format("item {} (new={})\n", r->Entry.ID, r->New ? "true" : "false");
  inv.out.flush();
  return 0;
}

std::string FormatListLine(const store::Item& item) {
  std::string line = item.Pinned ? "\u2605" : " ";
  line += ' ';
  line += PadRight(item.Kind, 6);
  line += ' ';
  // The preview is quoted before it is padded, so escapes count toward the 40-code-point column. A
  // longer preview pushes the source app to the right rather than being cut.
  line += PadRight(Quote(item.Preview), 40);
  line += ' ';
  line += item.SourceApp;
  if (item.Dirty) line += " (pending)";
  line += '\n';
  return line;
}

int RunList(Invocation& inv) {
  store::Filter f;
  f.Limit = 50;
  auto items = inv.store.List(f);
  if (!items) return PrintError(inv.err, items.error().Text());
  std::string text;
  for (const auto& it : *items) text += FormatListLine(it);
  inv.out << text;
  inv.out.flush();
  return 0;
}

}  // namespace corvane::cli
