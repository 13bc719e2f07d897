// The label commands. All four answer a record in every case, failures included; only an
// argument that cannot be taken is refused, by the dispatcher.
#include "commands/command.hpp"
#include "labels/dymo.hpp"
#include "labels/labelprinter.hpp"
#include "thumbstore/thumbstore.hpp"

namespace fc::labels {

namespace {

// Every record is answered with its fields in the record's order.
template <class Record>
json answer(const Record& r) {
  return json(r);
}

app::CommandResult probe_label_printer_cmd(const app::Call&) { return answer(labelprinter::probe_label_printer()); }

app::CommandResult print_label_cmd(const app::Call& c) {
  // The image as one base64 text (as the pages send bytes), or as a list of numbers.
  std::vector<uint8_t> png;
  auto it = c.args.is_object() ? c.args.find("png") : c.args.end();
  if (it != c.args.end() && it->is_string()) {
    auto decoded = thumbstore::detail::b64_decode(it->get_ref<const std::string&>());
    if (!decoded) return err("invalid args `png` for command `print_label`: not base64");
    png.assign(decoded->begin(), decoded->end());
  } else {
    png = c.arg<std::vector<uint8_t>>("png");
  }
  auto copies = c.arg<uint8_t>("copies");
  return answer(labelprinter::print_label(png, copies));
}

app::CommandResult dymo_status_cmd(const app::Call&) { return answer(dymo::dymo_status(dymo::current_service())); }

app::CommandResult dymo_print_cmd(const app::Call& c) {
  auto printer = c.arg<std::string>("printer");
  auto xml = c.arg<std::string>("labelXml");
  auto copies = c.arg<uint8_t>("copies");
  return answer(dymo::dymo_print(dymo::current_service(), printer, xml, copies));
}

}  // namespace

FC_COMMANDS({{"probe_label_printer", probe_label_printer_cmd, app::kBackground},
             {"print_label", print_label_cmd, app::kBackground},
             {"dymo_status", dymo_status_cmd, app::kBackground},
             {"dymo_print", dymo_print_cmd, app::kBackground}});

}  // namespace fc::labels
