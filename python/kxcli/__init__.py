"""kx: the command-line client over the kxm module."""
