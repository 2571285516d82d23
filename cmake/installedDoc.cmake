# cmake -DINPUT=README.md -DOUTPUT=README.md -P installedDoc.cmake: the copy of a document that is
# installed compressed, its links led to what is installed beside it: every .md to its .md.gz,
# LICENSE to Debian's copyright file.
file(READ ${INPUT} text)
string(REGEX REPLACE "\\]\\(([^):#]+)\\.md([#)])" "](\\1.md.gz\\2" text "${text}")
string(REPLACE "](LICENSE)" "](copyright)" text "${text}")
file(WRITE ${OUTPUT} "${text}")
