"""veltrane: events kept in memory, and point-in-time features computed over them."""

import os
from typing import Any, List, Optional, Tuple, Union, final

class InternalFailure(BaseException):
    """A state the engine cannot be in: the call stopped, the process goes on."""

@final
class EventContext:
    def __new__(cls) -> "EventContext": ...
    def new_json_event(self, event: str) -> None: ...
    def new_json_events(self, events: List[str]) -> int: ...
    def load_json_events(self, path: Union[str, "os.PathLike[str]"]) -> int: ...
    def load_arrow_events(self, data: object) -> int: ...
    def query(
        self,
        obs_dates_config_json: str,
        event_scope_config_json: str,
        query: Union[str, List[str]],
        query_config_json: str,
        experiment_id: Optional[str] = ...,
        chunk_size: Optional[int] = ...,
    ) -> Tuple[List[str], List[List[Any]]]: ...
    def query_arrow(
        self,
        obs_dates_config_json: str,
        event_scope_config_json: str,
        query: Union[str, List[str]],
        query_config_json: str,
        experiment_id: Optional[str] = ...,
        chunk_size: Optional[int] = ...,
    ) -> "ArrowResult": ...
    def flush(self) -> None: ...
    def flush_experiments(self) -> None: ...
    def flush_experiment(self, experiment_id: str) -> None: ...
    def schema(self) -> str: ...
    def events(self) -> List[str]: ...

@final
class ArrowResult:
    """A query's result as Arrow record batches (the Arrow PyCapsule
    interface): pyarrow.table(r), polars.DataFrame(r) and DuckDB read it
    without a copy."""

    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...
