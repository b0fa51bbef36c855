#pragma once
// Every store operation in one include.
#include "core/store/clarify.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/store/projects.h"
#include "core/store/records.h"
#include "core/store/schema.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "core/store/store_error.h"
#include "core/store/tool_calls.h"
#include "core/store/unpacked_folders.h"
