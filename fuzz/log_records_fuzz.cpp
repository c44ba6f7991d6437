// The output of `git log -z --format=%H%x00%aI%x00%B` behind `zib log`: the input is that
// output. The records read from it must lie within it, one after another, each a full commit id,
// the date field as it is and the message less its trailing white space; a message can forge no
// record.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/agents.h"
#include "dwx/platform/env.h"
#include "fuzz_support.h"

namespace {
using dwx::fuzz::require;

bool full_commit_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view output = fuzz::as_text(data, size);
  const std::optional<std::vector<LogRecord>> records = parse_log_records(output);
  if (!records) return 0;

  // Walk the output field by field alongside the records.
  std::size_t pos = 0;
  const auto next_field = [&]() -> std::string_view {
    const auto end = std::min(output.find('\0', pos), output.size());
    const std::string_view field = output.substr(pos, end - pos);
    pos = end + 1;
    return field;
  };
  for (const LogRecord& r : *records) {
    require(pos <= output.size(), "every record lies within the output");
    require(full_commit_id(r.commit), "every record starts with a full commit id", r.commit);
    require(next_field() == r.commit, "the commit id is the record's first field of the output", r.commit);
    require(next_field() == r.date, "the date is the record's second field of the output", r.date);
    const std::string_view message = next_field();
    require(message.starts_with(r.message), "the message is the record's third field of the output", r.message);
    if (platform::is_valid_utf8(message)) {
      const std::string_view cut = message.substr(r.message.size());
      for (unsigned char c : cut) {
        require(c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r'), "only white space is cut from a message",
                std::string(cut));
      }
      const unsigned char last = r.message.empty() ? 'x' : static_cast<unsigned char>(r.message.back());
      require(last != ' ' && !(last >= '\t' && last <= '\r'), "a message keeps no trailing white space", r.message);
    }
    if (r.trigger) {
      require(*r.trigger == "boot" || *r.trigger == "pulse" || *r.trigger == "commune" || *r.trigger == "signoff",
              "a trigger is one of the four words", *r.trigger);
      require(r.message.ends_with("\nTrigger: " + *r.trigger) || r.message == "Trigger: " + *r.trigger,
              "a trigger is the message's last line", r.message);
    }
  }
  // Nothing of the output is left over, save a NUL after the last record.
  const std::size_t body = output.size() - (output.ends_with('\0') ? 1 : 0);
  require(pos >= body, "the records account for the whole output");
  require(!records->empty() || body == 0, "only empty output is an empty list of commits");
  return 0;
}
