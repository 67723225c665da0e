# Fits over a function of chunks against the same rows in memory and in a
# database table.

# the rows of d in chunks ending at the rows `ends`
chunksAt <- function(d, ends) {
  starts <- c(1, head(ends, -1) + 1)
  function(i) if (i <= length(ends)) d[starts[i]:ends[i], , drop = FALSE]
}

chunkRows <- function(n = 400, seed = 3) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), g = sample(c("b", "a", "c"), n, TRUE), t = runif(n, 1, 2),
                  w = sample(c(0.5, 1, 2.5), n, TRUE))
  d$y <- rbinom(n, 1, plogis(-0.2 + d$x - 0.6 * (d$g == "c")))
  d$cnt <- rpois(n, d$t * exp(0.3 * d$x))
  d$yg <- rgamma(n, shape = 3, scale = exp(0.2 + 0.3 * d$x) / 3)
  d
}

test_that("chunks of uneven sizes give the database's fit and the fit in memory", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  d <- chunkRows()
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "rows", d)
  ends <- c(1, 2, 90, 91, 250, 399, 400)
  cases <- list(
    list(f = y ~ x * g, family = binomial(), weights = NULL),
    list(f = cnt ~ x + g + offset(log(t)), family = poisson(), weights = NULL),
    # distinct prior weights in the Gamma dispersion, met in different chunks
    list(f = yg ~ x + g, family = Gamma("log"), weights = "w"))
  for (cs in cases) for (type in c("mean", "median")) {
    info <- paste(deparse(cs$f), type)
    ch <- biasReducedChunks(cs$f, cs$family, chunksAt(d, ends), weights = cs$weights,
                            type = type)
    db <- biasReducedDB(cs$f, cs$family, con, "rows", weights = cs$weights, type = type,
                        method = "chunks", chunksize = 33)
    d$.w <- if (is.null(cs$weights)) 1 else d[[cs$weights]]
    mem <- glm(cs$f, cs$family, d, weights = .w, method = "biasReducedFit", type = type)
    expect_equal(coef(ch), coef(db), tolerance = 1e-8, info = info)
    expect_equal(coef(ch), coef(mem), tolerance = 1e-8, info = info)
    expect_equal(c(deviance(ch), AIC(ch), ch$null.deviance, nobs(ch)),
                 c(deviance(db), AIC(db), db$null.deviance, nobs(db)), tolerance = 1e-8,
                 info = info)
    expect_equal(vcov(ch), vcov(db), tolerance = 1e-8, info = info)
    # one pass per iteration of the model and its null model together, with
    # the levels' pass; a last one at the estimate only where the AIC needs
    # more of the means than the deviance (Gamma)
    expect_equal(ch$passes, max(ch$iter, ch$null.iter) + 1 + (cs$family$family == "Gamma"),
                 info = info)
  }
})

test_that("factor levels come from xlev or from a first pass, coded as glm codes them", {
  d <- chunkRows(300)
  # sorted, so that the first chunks meet one level only
  d <- d[order(d$g), ]
  d$f <- factor(d$g, levels = c("c", "a", "b"))
  chunks <- chunksAt(d, c(50, 180, 300))
  mem <- glm(y ~ x + g + f:x, binomial, d, method = "biasReducedFit")
  ch <- biasReducedChunks(y ~ x + g + f:x, binomial, chunks)
  expect_equal(coef(ch), coef(mem), tolerance = 1e-8)
  expect_equal(ch$xlevels, mem$xlevels)
  nd <- data.frame(x = c(-1, 2), g = c("c", "a"), f = c("b", "c"))
  expect_equal(predict(ch, nd, type = "response"), predict(mem, nd, type = "response"),
               tolerance = 1e-8)
  expect_equal(predict(ch, nd, se.fit = TRUE)$se.fit, predict(mem, nd, se.fit = TRUE)$se.fit,
               tolerance = 1e-8)
  # declared levels skip the first pass; the coding follows their order
  decl <- list(g = c("c", "b", "a"), f = c("c", "a", "b"))
  chd <- biasReducedChunks(y ~ x + g + f:x, binomial, chunks, xlev = decl)
  d$g2 <- factor(d$g, levels = decl$g)
  memd <- glm(y ~ x + g2 + f:x, binomial, d, method = "biasReducedFit")
  expect_equal(unname(coef(chd)), unname(coef(memd)), tolerance = 1e-8)
  expect_equal(chd$passes, max(chd$iter, chd$null.iter))
  expect_error(biasReducedChunks(y ~ x + g, binomial, chunks, xlev = list(g = c("a", "b"))),
               "factor g has new level")
})

test_that("NA rows are left out and counted; aliased columns come back as NA", {
  d <- chunkRows(200)
  d$x2 <- 2 * d$x
  d$x[c(5, 150)] <- NA
  d$g[7] <- NA
  chunks <- chunksAt(d, c(60, 61, 200))
  expect_message(ch <- biasReducedChunks(cnt ~ x + x2 + g, poisson, chunks, offset = "t",
                                         type = "median"),
                 "3 rows with NA in a used column left out")
  mem <- glm(cnt ~ x + x2 + g, poisson, d, offset = t, method = "biasReducedFit",
             type = "median")
  expect_equal(coef(ch), coef(mem), tolerance = 1e-8)
  expect_true(is.na(coef(ch)[["x2"]]))
  expect_equal(c(ch$rows, ch$omitted, nobs(ch)), c(197, 3, 197))
  expect_equal(vcov(ch), vcov(mem), tolerance = 1e-7)
  expect_warning(pr <- predict(ch, d[1:3, ]), "rank-deficient")
  expect_equal(pr, suppressWarnings(predict(mem, d[1:3, ])),
               tolerance = 1e-8)
  expect_length(residuals(ch), 0)
})

test_that("the iteration's stopping rule does not depend on the units of the data", {
  d <- chunkRows(300)
  chunks <- function(scale) {
    d$x <- d$x * scale
    chunksAt(d, c(100, 200, 300))
  }
  fits <- lapply(c(1, 1e4), function(s) biasReducedChunks(y ~ x + g, binomial, chunks(s)))
  expect_equal(fits[[1]]$iter, fits[[2]]$iter)
  expect_equal(coef(fits[[1]])[["x"]], 1e4 * coef(fits[[2]])[["x"]], tolerance = 1e-8)
  expect_true(fits[[2]]$converged)
})

test_that("bad chunks and bad arguments are named", {
  d <- chunkRows(60)
  d$s <- sample(c("u", "v"), 60, TRUE)
  chunks <- chunksAt(d, c(30, 60))
  cases <- list(
    list(quote(biasReducedChunks(y ~ x, binomial, d)), "'chunks' must be a function"),
    list(quote(biasReducedChunks(y ~ x, binomial, function(i) if (i < 2) list(1))),
         "chunk 1 is not a data frame"),
    list(quote(biasReducedChunks(y ~ nothing, binomial, chunks)), "column 'nothing' not in"),
    list(quote(biasReducedChunks(s ~ x, binomial, chunks)), "response 's' must be a numeric"),
    list(quote(biasReducedChunks(y ~ x, binomial, function(i) NULL)), "gave no rows"),
    list(quote(biasReducedChunks(y ~ x, binomial, chunks, weights = "nothing")),
         "column 'nothing' not in the chunks"),
    list(quote(biasReducedChunks(y ~ x, binomial, chunks, type = "wrong")), "'type' must be"),
    list(quote(biasReducedChunks(y ~ x, binomial, chunks, xlev = "g")), "'xlev' must be"),
    list(quote(biasReducedChunks(y ~ scale(x), binomial, chunks)), "coding depends on the data"),
    list(quote(biasReducedChunks(y ~ x, "quasipoisson", chunks)), "quasipoisson family"),
    list(quote(anova(biasReducedChunks(y ~ x, binomial, chunks))), "anova\\(\\) of a fit by"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("a link without native sums is fitted by the family object's own functions", {
  set.seed(2)
  d <- data.frame(x = runif(300))
  d$y <- rgamma(300, 3, scale = (1 + d$x)^3 / 3)
  fam <- Gamma(link = power(1 / 3))
  for (type in c("mean", "median")) {
    ch <- biasReducedChunks(y ~ x, fam, chunksAt(d, c(10, 11, 150, 300)), type = type)
    mem <- glm(y ~ x, fam, d, method = "biasReducedFit", type = type)
    expect_equal(c(coef(ch), ch$dispersion, AIC(ch), deviance(ch)),
                 c(coef(mem), mem$dispersion, AIC(mem), deviance(mem)), tolerance = 1e-8,
                 info = type)
  }
})

test_that("the deviance, AIC and dispersion are those at the estimate, with or without a last pass", {
  d <- chunkRows(300, seed = 5)
  d$k <- d$cnt %% 4 + 1
  d$p <- pmin(d$y + 0.3, 1)
  d$yn <- 1 + d$x + rnorm(300)
  ends <- c(40, 41, 170, 300)
  # binomial proportions whose counts are not whole numbers: the AIC rounds
  # them, and takes a last pass at the estimate
  cases <- list(list(f = y ~ x + g, family = binomial(), last = FALSE),
                list(f = cnt ~ x + offset(log(t)), family = poisson("sqrt"), last = FALSE),
                list(f = yn ~ x + g, family = gaussian(), w = "w", last = FALSE),
                list(f = yg ~ x, family = inverse.gaussian("log"), last = FALSE),
                list(f = yg ~ x, family = Gamma("log"), last = TRUE),
                list(f = p ~ x, family = binomial(), w = "k", last = TRUE))
  for (cs in cases) {
    info <- paste(deparse(cs$f), cs$family$family)
    fam <- cs$family
    ch <- suppressWarnings(biasReducedChunks(cs$f, fam, chunksAt(d, ends), weights = cs$w))
    # the sums of plain R at the reported coefficients
    wt <- if (is.null(cs$w)) rep(1, nrow(d)) else d[[cs$w]]
    mf <- model.frame(cs$f, d)
    off <- if (is.null(model.offset(mf))) 0 else model.offset(mf)
    mu <- fam$linkinv(drop(model.matrix(cs$f, d) %*% coef(ch)) + off)
    y <- model.response(mf)
    dev <- sum(fam$dev.resids(y, mu, wt))
    aic <- suppressWarnings(fam$aic(y, rep(1, nrow(d)), mu, wt, dev)) + 2 * ch$rank
    expect_equal(c(deviance(ch), AIC(ch)), c(dev, aic), tolerance = 1e-11, info = info)
    if (fam$family %in% c("gaussian", "inverse.gaussian"))
      expect_equal(ch$dispersion, dev / (nrow(d) - ch$rank), tolerance = 1e-11, info = info)
    # one pass per iteration, and the levels' pass for a factor
    expect_equal(ch$passes, max(ch$iter, ch$null.iter) + cs$last + ("g" %in% all.vars(cs$f)),
                 info = info)
  }
})

test_that("a fit whose lagged leverages converge slowly switches to each pass's own", {
  d <- chunkRows(400)
  # chunks of one and two rows are summed in R, the others natively
  chunks <- chunksAt(d, c(1, 3, 150, 151, 400))
  cases <- list(list(f = y ~ x * g, family = binomial(), types = c("mean", "median", "jeffreys")),
                list(f = cnt ~ x + g + offset(log(t)), family = poisson(),
                     types = c("mean", "median")))
  for (cs in cases) for (type in cs$types) {
    info <- paste(deparse(cs$f), type)
    ch <- biasReducedChunks(cs$f, cs$family, chunks, type = type)
    mem <- glm(cs$f, cs$family, d, method = "biasReducedFit", type = type)
    expect_equal(coef(ch), coef(mem), tolerance = 1e-8, info = info)
    # the lagged leverages alone take about twice the iterations here
    expect_lte(ch$iter, mem$iter + 2)
  }
  # the third moments give the adjustment of the leverages of any inverse
  # information, as the rows' own leverages do
  set.seed(4)
  X <- cbind(1, matrix(rnorm(60), 20))
  y <- as.double(rbinom(20, 1, 0.4))
  C <- solve(crossprod(X) + diag(4))
  codes <- Brolvane:::brFamily(binomial())$codes
  sums <- function(Cl, moments, type = 1L)
    .Call(Brolvane:::.native$chunkSums, X, c(0.2, -0.1, 0.3, 0), rep(0, 20), y, rep(1, 20),
          codes, Cl, 1, type, 0.5, FALSE, FALSE, moments)
  lev <- sums(C, FALSE)
  mom <- sums(NULL, TRUE)
  pk <- which(upper.tri(C, diag = TRUE), arr.ind = TRUE)
  expect_equal(drop(mom$T %*% (C[pk] * ifelse(pk[, 1] == pk[, 2], 1, 2))), lev$A,
               tolerance = 1e-12)
  expect_null(mom$A)
  expect_equal(mom[c("G", "s", "dev")], lev[c("G", "s", "dev")])
  # the median's sums are cubic in the columns of C
  levm <- sums(C, FALSE, 2L)
  momm <- sums(NULL, TRUE, 2L)
  med <- vapply(1:4, function(j) {
    u <- C[, j]
    sum(u * (momm$Tr %*% (u[pk[, 1]] * u[pk[, 2]] * ifelse(pk[, 1] == pk[, 2], 1, 2))))
  }, 0)
  expect_equal(med, levm$medianSums, tolerance = 1e-12)
})
