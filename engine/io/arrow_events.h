// Events read from an Arrow C stream (the stream interface of the Arrow C
// data interface, arrow_export.h): one event per row of its record batches.
//
// Columns, by name: event_type (text), event_time (timestamp of any unit
// without a time zone, or a text the event reader takes), entities (a struct
// or a map of texts; a null id means no entity of that type), event_id and
// experiment_id (texts, optional; null means none), attrs (a struct or a map
// from texts, optional). Every other column is an attribute of its name.
// A null attribute (a column's, or a field's or an entry's of attrs) is
// absent from its event; where a name comes twice in a row, the later one
// wins, a null one too. attrs is present wherever it is not null or other
// columns are.
// Texts are utf8, large utf8 or utf8 view, plain or dictionary-encoded.
//
// Attribute values take the kind the same value written as JSON takes
// (Value::from_json): integers and floats Num (rounded once to a float),
// bool Bool, texts Str, a list of one of those VecBool, VecNum or VecCat
// (an empty list VecBool), a struct or a map MapNum, MapStr or Map, a
// null inside them None. Kinds JSON has no form for (decimal, binary, dates, times,
// durations, unions, ...), lists of lists or of structs, and null items in a
// list are refused.
//
// Failures: a refused row is a failure at its row (rows numbered from 0
// across the batches), with "column <name>: " before the message where a
// column is at fault; a schema that does not fit, or a stream that fails,
// is a failure at kNoRow.
//
// Hostile input: every length, offset, index and buffer read is checked
// against what the arrays declare before it is read; what does not hold is
// a failure, never a read out of bounds. (A buffer shorter than its array
// declares cannot be told from the interface, which carries no sizes.)
//
// Thread safety: read_events calls the stream on the calling thread only,
// and converts rows on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/arrow_export.h"
#include "engine/event.h"
#include "engine/event_json.h"
#include "engine/platform/error.h"
#include "engine/platform/interner.h"
#include "engine/platform/interrupt.h"

namespace veltrane::arrow_events {

// The item of a failure of the stream or its schema rather than of a row.
inline constexpr size_t kNoRow = SIZE_MAX;

// Reads every row of `stream` as event::read_events reads texts: the events
// go to `take` in row order, runs of rows at a time, each with its row
// number as its item; returns the first failure in row order, or none (a
// refusal of `take` ends the reading). `interrupt` (may be null; made on
// this thread) is polled as the rows are read; once raised, the call
// returns platform::interrupted() at item 0. `names`: as read_events.
// The stream is not released; what it handed out is.
std::optional<ItemFailure> read_events(ArrowArrayStream& stream, platform::Interrupt* interrupt,
                                       event::TakeEvents take, platform::NameBatch* names = nullptr);

}  // namespace veltrane::arrow_events
