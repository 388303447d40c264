-- Extension database: migration bookkeeping and device documents. Its tables are the numbered
-- steps in sql/ext/, applied in order to this database (scripts/mariadb.sh and galera.sh do;
-- on a server of its own: "procurat schema upgrade"). A database made this way is current
-- without the version table; the service adopts it.
CREATE DATABASE IF NOT EXISTS procurat_ext CHARACTER SET utf8mb4;
