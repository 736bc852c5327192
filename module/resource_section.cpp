// The host twin's compiled resources: the .res file the Windows DLL is built from, in a section
// named .rsrc, where the host loader looks for them.
asm(".pushsection .rsrc,\"a\",@progbits\n"
    ".incbin \"" TARVON_RES_FILE
    "\"\n"
    ".popsection\n");
