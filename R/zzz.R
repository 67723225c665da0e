.onUnload <- function(libpath) {
  glmBiasRelease()
  library.dynam.unload("Brolvane", libpath)
}
