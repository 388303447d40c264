-- Log database: opened and kept, not used by any statement.
CREATE DATABASE IF NOT EXISTS procurat_log CHARACTER SET utf8mb4;
