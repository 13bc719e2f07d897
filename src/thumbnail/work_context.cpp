/*
 * A stop request raises the batch flag and the probe flag together and returns without waiting for
 * running work to notice, while the query command reports the batch flag alone.
 */
#include "thumbnail/work_context.hpp"

#include "commands/command.hpp"

namespace fc::thumbnail {

std::atomic<bool> CANCEL{false};
std::atomic<bool> NEVER_CANCEL{false};
std::atomic<bool> META_CANCEL{false};

thread_local std::atomic<bool>* CANCEL_TOKEN = &NEVER_CANCEL;
thread_local bool BACKGROUND_WORK = false;
thread_local bool HIRES_FOR_STORE = false;

namespace {

app::CommandResult cancel_thumbnails_cmd(const app::Call&) {
  CANCEL = true;
  META_CANCEL = true;
  return json(nullptr);
}

app::CommandResult thumbnails_cancelled_cmd(const app::Call&) { return json(CANCEL.load()); }

FC_COMMANDS({{"cancel_thumbnails", cancel_thumbnails_cmd, app::kMain},
             {"thumbnails_cancelled", thumbnails_cancelled_cmd, app::kMain}});

}  // namespace
}  // namespace fc::thumbnail
