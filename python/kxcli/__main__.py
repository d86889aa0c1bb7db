import sys

from kxcli.main import main

sys.exit(main())
