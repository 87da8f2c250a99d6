echo app tests pending; exit 0
