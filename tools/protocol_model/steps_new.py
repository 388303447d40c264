from steps_old import OldProtocol


class NewProtocol(OldProtocol):
    name = "new"
