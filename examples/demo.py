"""Creates a client object and prints what it can do."""
import kxm

print(kxm.__doc__)
print()
kx = kxm.KX("127.0.0.1:7000", "alice", "alice-ws", "")
print(f"client for {kx.user}@{kx.port} (workspace {kx.workspace})")
print()
names = [n for n in dir(kxm.KX) if not n.startswith("_")]
for name in sorted(names, key=lambda n: list(vars(kxm.KX)).index(n)):
    method = getattr(kxm.KX, name)
    if callable(method):
        signature = method.__text_signature__ or "()"
        print(f"{name}{signature}")
        print(f"    {method.__doc__.splitlines()[0] if method.__doc__ else ''}")
print()
print("hash" + (getattr(kxm.hash, "__text_signature__", None) or "()"))
