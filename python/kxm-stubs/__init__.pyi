"""Type information for kxm, the client module of the Kavex version-control service."""
# Names starting with "_" exist only for type checkers: import them under
# typing.TYPE_CHECKING, e.g. "if TYPE_CHECKING: from kxm import _StatusEntry".

from _typeshed import structseq
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Final, Literal, NotRequired, Self, SupportsIndex, TypedDict, final

__all__ = ["KX", "hash"]

# ---------------------------------------------------------------- results

class _OpenResult(TypedDict):
    """add and edit: the pending list used and the archive paths opened."""
    pending: int
    files: list[str]

class _DeleteResult(TypedDict):
    """delete: (archive path, client path or None) per file opened for delete."""
    pending: int
    deleted_items: list[tuple[str, str | None]]

class _PendingResult(TypedDict):
    """pending: the pending list the files moved to."""
    pending: int
    file_list: list[str]

class _EraseResult(TypedDict):
    erase_paths: list[str]
    unable_to_delete_files: list[str]

class _ChangeEditResult(TypedDict):
    updated_changes: list[int]
    desc: str

class _ChangeDeleteResult(TypedDict):
    deleted_pending_list: list[int]

class _ChangeListResult(TypedDict):
    change_list: list[int]

class _ChangeStatus(TypedDict):
    """change_list_status: keys other than "change" are left out when the server sent no value."""
    change: int
    status: NotRequired[str]
    user: NotRequired[str]
    host: NotRequired[str]
    workspace: NotRequired[str]
    desc: NotRequired[str]
    time: NotRequired[str]

class _ChangeFiles(TypedDict):
    """changelist_query: change_file_list holds (archive path, version, operation)."""
    change: int
    user: str
    host: str
    workspace: str
    desc: str | None
    time: int | None
    change_file_list: list[tuple[str | None, int | None, str | None]]

class _PendingFiles(TypedDict):
    """pendinglist_query."""
    change: int
    user: str
    host: str
    workspace: str
    description: NotRequired[str]
    time: NotRequired[str]
    file_list: list[str]

class _FoundFile(TypedDict):
    file: str
    latest_is_deleted: bool

class _HistoryEntry(TypedDict):
    file: str
    version: int
    action: str | None
    change: int | None
    time: str
    submitted_user: str | None
    size: int | None
    description: str | None

_ServerInfo = TypedDict(
    "_ServerInfo",
    {
        "ser_version": str,
        "ip_port": str,
        "arc_root": str,
        "hash_data_root": str,
        "login_expired_time minutes": int,
        "login_failed_tolerance": int,
        "login_failed_sleep": int,
        "password_min_length": int,
        "server_online_time": str,
    },
)

class _UnlockLoginResult(TypedDict, total=False):
    """unlock_login: exactly one of the two keys."""
    ok: str
    warning: str

class _Group(TypedDict):
    name: str
    email: str
    description: str
    group: str
    user: str
    host: str
    time: str

class _User(TypedDict):
    name: str
    fullname: str
    email: str
    description: str
    group: str
    user: str
    host: str
    time: str

class _Privilege(TypedDict):
    id: int
    group_name: str
    permission: str
    path: str
    comment: str
    user: str
    host: str
    time: str

class _Workspace(TypedDict):
    name: str
    root: str
    mapping: str
    description: str
    lock: bool
    user: str
    host: str
    time: str

class _ShelvedFiles(TypedDict):
    pending: int
    shelved_files: list[str]

class _PlacedFile(TypedDict):
    """shelve_get: a shelved file placed in the workspace."""
    arc: str
    local: str

class _SyncedFile(TypedDict):
    arc: str
    local: str
    version: str

class _SubmitResult(TypedDict):
    change: int
    file_list: list[str]

_StatusEntry = TypedDict(
    "_StatusEntry",
    {
        "arc_file": str,
        "client_file": NotRequired[str],
        "self_edit_pending": NotRequired[int],
        "self_edit_op": NotRequired[str],
        "other_edit_pending_list": NotRequired[list[int]],
        "other_edit_op_list": NotRequired[list[str]],
        "self_lock_pending": NotRequired[int],
        "other_lock_pending": NotRequired[int],
        "current version": NotRequired[int],
        "version count": NotRequired[int],
        "sync time": NotRequired[str],
        "hash": NotRequired[str],
        "size": NotRequired[int],
        "current_change": NotRequired[int],
        "submit_time": NotRequired[str],
        "last_is_deleted": NotRequired[bool],
    },
)
"""status: only "arc_file" is always present; the other keys appear when the server sent them."""

# ---------------------------------------------------------------- the client

@final
class KX:
    """One login identity against one server; every method is one command."""

    def __new__(cls, port: str = "", user: str = "", workspace: str = "", password: str = "") -> KX: ...
    @property
    def port(self) -> str: ...
    @port.setter
    def port(self, value: str) -> None: ...
    @property
    def user(self) -> str: ...
    @user.setter
    def user(self, value: str) -> None: ...
    @property
    def workspace(self) -> str: ...
    @workspace.setter
    def workspace(self, value: str) -> None: ...
    @staticmethod
    def new_with_default() -> KX: ...
    def connect(self) -> None: ...
    def add(self, path_list: Sequence[str] = ..., rgx: str = "", pending: SupportsIndex = -1) -> _OpenResult: ...
    def delete(self, path_list: Sequence[str] = ..., rgx: str = "", pending: SupportsIndex = -1) -> _DeleteResult: ...
    def edit(self, path_list: Sequence[str] = ..., rgx: str = "", pending: SupportsIndex = -1) -> _OpenResult: ...
    def erase(self, path_list: Sequence[str] = ..., rgx: str = "") -> _EraseResult: ...
    def change_new(self, desc: str = "Generated by default.") -> int: ...
    def change_edit(
        self, change_list: Sequence[SupportsIndex] = ..., desc: str = "Generated by default."
    ) -> _ChangeEditResult: ...
    def change_delete(self, change_list: Sequence[SupportsIndex] = ...) -> _ChangeDeleteResult: ...
    def change_list(
        self,
        status: SupportsIndex = 1,
        query_user: str = "",
        query_workspace: str = "",
        query_host: str = "",
        max_number: SupportsIndex = 500,
        offset: SupportsIndex = 0,
        descending: bool = False,
    ) -> _ChangeListResult: ...
    def change_list_status(self, change_list: Sequence[SupportsIndex]) -> list[_ChangeStatus]: ...
    def changelist_query(self, change_list: Sequence[SupportsIndex]) -> list[_ChangeFiles]: ...
    def find(
        self,
        name: str = "",
        path: str = "",
        include_deleted: bool = False,
        rgx: str = "",
        max_number: SupportsIndex = 500,
        descending: bool = False,
    ) -> list[_FoundFile]: ...
    def group_add(
        self, grp_name: str = "", email: str | None = None, desc: str | None = None, groups: str | None = None
    ) -> str: ...
    def group_delete(self, grp_name: str) -> str: ...
    def group_edit(
        self, grp_name: str = "", email: str | None = None, desc: str | None = None, groups: str | None = None
    ) -> str: ...
    def group_query(self, grp_name: str) -> _Group: ...
    def group_list(self) -> list[_Group]: ...
    def history(
        self, file: str = "", max_number: SupportsIndex = 500, offset: SupportsIndex = 0, descending: bool = False
    ) -> list[_HistoryEntry]: ...
    def info(self) -> _ServerInfo: ...
    def lock(
        self, path_list: Sequence[str] = ..., pending_list: Sequence[SupportsIndex] = ..., rgx: str = ""
    ) -> list[str]: ...
    def unlock_login(self, name: str = "") -> _UnlockLoginResult: ...
    def login(self, passwd: str = "") -> str: ...
    def logout(self) -> str: ...
    def ls(
        self,
        path_list: Sequence[str] = ...,
        ls_dir: bool = False,
        recur: bool = False,
        include_deleted: bool = False,
        rgx: str = "",
    ) -> list[str]: ...
    def pending(
        self,
        path_list: Sequence[str] = ...,
        pendinglist: Sequence[SupportsIndex] = ...,
        new_pending: SupportsIndex = -1,
        rgx: str = "",
    ) -> _PendingResult: ...
    def pendinglist_query(self, pending_list: Sequence[SupportsIndex]) -> list[_PendingFiles]: ...
    def privilege_add(self, group_name: str, permission: str, path: str, comment: str) -> str: ...
    def privilege_edit(self, id: SupportsIndex, group_name: str, permission: str, path: str, comment: str) -> str: ...
    def privilege_delete_by_id(self, id: SupportsIndex) -> str: ...
    def privilege_query_by_id(self, id: SupportsIndex) -> _Privilege: ...
    def privilege_list(self) -> list[_Privilege]: ...
    def revert(
        self,
        path_list: Sequence[str] = ...,
        pending_list: Sequence[SupportsIndex] = ...,
        rgx: str = "",
        unchanged: bool = False,
    ) -> list[tuple[str, str | None]]: ...
    def shelve_add(self, pending: SupportsIndex = -1, path_list: Sequence[str] = ..., rgx: str = "") -> list[str]: ...
    def shelve_query(self, pending_list: Sequence[SupportsIndex] = ..., rgx: str = "") -> list[_ShelvedFiles]: ...
    def shelve_delete(self, pending: SupportsIndex = -1, path_list: Sequence[str] = ..., rgx: str = "") -> list[str]: ...
    def shelve_get(
        self, pending: SupportsIndex = -1, path_list: Sequence[str] = ..., rgx: str = "", shelve_override: bool = False
    ) -> list[_PlacedFile]: ...
    def status(self, path_list: Sequence[str] = ..., rgx: str = "") -> list[_StatusEntry]: ...
    def submit(
        self,
        path_list: Sequence[str] = ...,
        desc: str = "",
        rgx: str = "",
        pending: SupportsIndex = -1,
        ignore_version: bool = False,
    ) -> _SubmitResult: ...
    def sync(
        self, path_list: Sequence[str] = ..., change_list: Sequence[SupportsIndex] = ..., force: bool = False, rgx: str = ""
    ) -> list[_SyncedFile]: ...
    def unlock(
        self, path_list: Sequence[str] = ..., pending_list: Sequence[SupportsIndex] = ..., force: bool = False, rgx: str = ""
    ) -> list[str]: ...
    def user_add(
        self,
        username: str,
        fullname: str | None = None,
        passwd: str | None = None,
        groups: str | None = None,
        email: str | None = None,
        desc: str | None = None,
    ) -> str: ...
    def user_delete(self, username: str) -> str: ...
    def user_edit(
        self,
        username: str = "",
        fullname: str | None = None,
        passwd: str | None = None,
        new_passwd: str | None = None,
        groups: str | None = None,
        email: str | None = None,
        desc: str | None = None,
    ) -> str: ...
    def user_query(self, username: str) -> _User: ...
    def user_list(self) -> list[_User]: ...
    def workspace_add(self, name: str, root: str, mapping: str, desc: str, lock: SupportsIndex) -> str: ...
    def workspace_delete(self, name: str) -> str: ...
    def workspace_edit(
        self,
        name: str = "",
        new_name: str = "",
        root: str = "",
        mapping: str = "",
        desc: str = "",
        lock: SupportsIndex = -1,
    ) -> str: ...
    def workspace_query(self, name: str) -> _Workspace: ...
    def workspace_list(
        self, max_number: SupportsIndex = 500, offset: SupportsIndex = 0, descending: bool = False
    ) -> list[_Workspace]: ...

def hash(file_path: str = "", method: str = "sha256") -> str:
    """A file's digest: method "sha1", "sha256", "sha512" or "hash"."""

# ---------------------------------------------------------------- progress

@final
class Progress(structseq[str | int | None], tuple[str, int, int, int, int | None]):
    """How far sync, submit, shelve_add or shelve_get got."""
    __match_args__: Final = ("command", "files_done", "files_total", "bytes_done", "bytes_total")
    @property
    def command(self) -> str:
        """"sync", "submit", "shelve_add" or "shelve_get"."""
    @property
    def files_done(self) -> int: ...
    @property
    def files_total(self) -> int: ...
    @property
    def bytes_done(self) -> int: ...
    @property
    def bytes_total(self) -> int | None:
        """None when the server does not say (shelve_get)."""

@final
class _ProgressScope:
    """What progress() returns: leaving a with block on it restores the previous callback."""
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None, /
    ) -> Literal[False]: ...

def progress(callback: Callable[[Progress], object] | None, /) -> _ProgressScope:
    """Calls callback(Progress) during the long methods, between files, at most ten times a
    second and once more when done; takes effect at once for the current context."""
