// Built with its own folder's command, not another's.
#if defined(FROM_BUILD) && !defined(FOLDER_base)
#error built with the command of another folder
#endif
int runtime_value();
int extra_value() { return runtime_value(); }
